# qxtest_support: the helpers that several test programs share (a child
# program read as it runs, the host's side of a pty camera, a folder of a
# test's own), in tests/support/. POSIX only, as the programs that use it.
# Named so that it comes before the snippets that link it.
if(NOT WIN32)
  add_library(qxtest_support STATIC
    support/child_process.cpp
    support/pty_line.cpp
    support/temp_dir.cpp)
  qx_warnings(qxtest_support)
endif()
