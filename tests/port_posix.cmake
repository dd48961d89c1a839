# The POSIX serial transport against real pseudo-terminals.
if(NOT WIN32)
  qx_add_test(port_posix_test port_posix_test.cpp LABELS port)
  # The transport's own headers: the errno mapping and the idle gap are
  # tested as the pure functions they are.
  target_include_directories(port_posix_test PRIVATE ${PROJECT_SOURCE_DIR}/port/src)
endif()
# The answer path through the C interface, against cameras the test plays on
# pseudo-terminals.
if(NOT WIN32)
  qx_add_test(answer_path_test answer_path_test.cpp LABELS port DISCOVER TIMEOUT 120)
endif()
