# Shared test helpers for every module.

set(ZEL_NETNS_RUNNER ${CMAKE_SOURCE_DIR}/tests/run-in-netns.sh)

# zel_add_gtest(name SOURCES ... LIBS ...): a unit-test binary registered with ctest.
function(zel_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
endfunction()

# zel_add_netns_gtest(name SOURCES ... LIBS ...): like zel_add_gtest, but the
# binary runs inside a private network namespace, so it may bind port 7325.
function(zel_add_netns_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${ZEL_NETNS_RUNNER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
endfunction()

# zel_add_netns_script(name script args...): a shell test inside a private network namespace.
function(zel_add_netns_script name script)
  add_test(NAME ${name} COMMAND ${ZEL_NETNS_RUNNER} ${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZEL_BIN_DIR=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300)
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

# zel_install_shared(target header pcname): installs a shared library, its
# public header (into include/zel) and its pkg-config file made from
# pcname.pc.in. The .pc file finds its prefix from where it lies, so an
# install under any --prefix works.
function(zel_install_shared target header pcname)
  file(RELATIVE_PATH ZEL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ZEL_PC_TO_PREFIX "${ZEL_PC_TO_PREFIX}")
  configure_file(${pcname}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc @ONLY)
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zel)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pcname}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# zel_add_shared_objects(name sources...): one object set NAME_objects (for
# the name server, which links the code in) and the shared library NAME
# built from the same objects, both exporting the current folder's headers.
function(zel_add_shared_objects name)
  add_library(${name}_objects OBJECT ${ARGN})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
