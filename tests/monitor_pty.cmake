# The link monitor against real lines: qxserial-sim on a pseudo-terminal,
# directly and through the real ser2net (POSIX; network rows are skipped
# with a reason when ser2net is not installed).
if(NOT WIN32 AND TARGET qxserial-sim)
  qx_add_test(monitor_pty_test monitor_pty_test.cpp LABELS monitor TIMEOUT 120)
  target_compile_definitions(monitor_pty_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(monitor_pty_test qxserial-sim)
endif()
