# SPDX-License-Identifier: MIT
# Shared test helpers for every module.

set(ZEL_NETNS_RUNNER ${CMAKE_SOURCE_DIR}/tests/run-in-netns.sh)
# What every test runs with: the build's programs, and its libraries for a
# program a test copies elsewhere (the build's run path is relative to the
# program, so that builds do not depend on their folder).
set(ZEL_TEST_ENVIRONMENT "ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/lib")

# zel_add_gtest(name SOURCES ... LIBS ...): a unit-test binary registered with ctest.
function(zel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZEL_TEST_ENVIRONMENT}" TIMEOUT 300)
endfunction()

# zel_add_netns_gtest(name SOURCES ... LIBS ...): like zel_add_gtest, but the
# binary runs inside a private network namespace, so it may bind port 7325.
function(zel_add_netns_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${ZEL_NETNS_RUNNER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZEL_TEST_ENVIRONMENT}" TIMEOUT 300)
endfunction()

# zel_add_netns_script(name script args...): a shell test inside a private network namespace.
function(zel_add_netns_script name script)
  add_test(NAME ${name} COMMAND ${ZEL_NETNS_RUNNER} ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZEL_TEST_ENVIRONMENT}" TIMEOUT 300)
endfunction()

# zel_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built with
# ZEL_FUZZ only, and run for ZEL_FUZZ_SECONDS under ctest.
function(zel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${ZEL_FUZZ_SECONDS} -timeout=10
           -rss_limit_mb=2048 -print_final_stats=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# The shared libraries' interface version: the SONAME carries the major
# (libvync.so.1); docs/abi.md says what changes bump what. It moves apart
# from the upstream version (PROJECT_VERSION), which the headers' version
# macros carry.
set(ZEL_ABI_VERSION 1.0.0)
set(ZEL_ABI_MAJOR 1)

# zel_hidden(target): code built for a shared library exports nothing that
# its header does not mark.
function(zel_hidden target)
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON)
endfunction()

# zel_shared_library(target prefix): a shared library with the SONAME
# version, whose dynamic symbol table holds only the C names that start with
# `prefix`, each with the version node of the release that brought it
# (abi/<target>.map; the script also drops the standard library's template
# code that visibility alone leaves in).
function(zel_shared_library target prefix)
  set(script ${CMAKE_SOURCE_DIR}/abi/${target}.map)
  if(NOT EXISTS ${script})
    message(FATAL_ERROR "${target}: no version script ${script} for its ${prefix}* symbols")
  endif()
  set_target_properties(${target} PROPERTIES VERSION ${ZEL_ABI_VERSION} SOVERSION ${ZEL_ABI_MAJOR}
                        LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  if(NOT ZEL_SANITIZE AND NOT ZEL_TSAN)
    # Every reference resolved at link time (the sanitizers' are resolved by
    # the program's runtime instead).
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZEL_SHARED_LIBRARIES ${target})
endfunction()

# zel_install_library(target NAME component HEADERS ...): installs a shared
# library as zel::<component> of the CMake package, its public headers into
# include/zel, and zel-<component>.pc made from zel-<component>.pc.in. The
# .pc file finds its prefix from where it lies, so an install under any
# --prefix works.
function(zel_install_library target)
  cmake_parse_arguments(ARG "" "NAME" "HEADERS" ${ARGN})
  file(RELATIVE_PATH ZEL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZEL_PC_TO_PREFIX "${ZEL_PC_TO_PREFIX}")
  set(pc zel-${ARG_NAME}.pc)
  configure_file(${pc}.in ${CMAKE_CURRENT_BINARY_DIR}/${pc} @ONLY)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_NAME})
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(zel::${ARG_NAME} ALIAS ${target})
  install(TARGETS ${target} EXPORT zelTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zel)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# zel_add_shared_objects(name prefix sources...): one object set NAME_objects
# (for the name server and tests, which link the code in) and the shared
# library NAME built from the same objects, both exporting the current
# folder's headers.
function(zel_add_shared_objects name prefix)
  add_library(${name}_objects OBJECT ${ARGN})
  zel_hidden(${name}_objects)
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  zel_shared_library(${name} ${prefix})
endfunction()
