# SPDX-License-Identifier: MIT
# The examples built inside the tree and run as tests, against the headers
# under the names an install gives them (<zel/vync.h>).
set(exampleInclude ${CMAKE_BINARY_DIR}/examples-include)
configure_file(${CMAKE_SOURCE_DIR}/vync/vync.h ${exampleInclude}/zel/vync.h COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/kel/kel.h ${exampleInclude}/zel/kel.h COPYONLY)
foreach(example epollBoardClient epollService)
  add_executable(example_${example} ${CMAKE_SOURCE_DIR}/examples/${example}.c)
  set_target_properties(example_${example} PROPERTIES OUTPUT_NAME ${example} C_STANDARD 11 C_EXTENSIONS OFF)
  target_include_directories(example_${example} PRIVATE ${exampleInclude})
  target_link_libraries(example_${example} PRIVATE vync kel Threads::Threads)
  # Linked as C++: under the sanitizers the C++ library's runtime is needed.
  set_target_properties(example_${example} PROPERTIES LINKER_LANGUAGE CXX)
endforeach()
# Starts the board (and the name server) it needs: inside a namespace of
# its own, and the script stops what it started.
zel_add_netns_script(example_epoll_board_client_test ${CMAKE_SOURCE_DIR}/examples/runBoardExample.sh
                     $<TARGET_FILE:example_epollBoardClient> ${CMAKE_BINARY_DIR}/bin)
add_dependencies(example_epollBoardClient zelMsgServer zelNameServer zelbb zelns)
add_test(NAME example_epoll_service_test COMMAND example_epollService)
set_tests_properties(example_epoll_service_test PROPERTIES ENVIRONMENT "${ZEL_TEST_ENVIRONMENT}" TIMEOUT 300
                     PASS_REGULAR_EXPRESSION "^served 10011 calls")
