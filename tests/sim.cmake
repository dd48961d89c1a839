# The virtual camera: the device model and the "sim:" transport (every
# platform), and qxserial-sim on a pseudo-terminal (POSIX).
qx_add_test(sim_test sim_test.cpp LABELS sim)
if(NOT WIN32)
  qx_add_test(sim_pty_test sim_pty_test.cpp LABELS sim)
  target_link_libraries(sim_pty_test PRIVATE qxtest_support)
  if(TARGET qxserial-sim)
    target_compile_definitions(sim_pty_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(sim_pty_test qxserial-sim)
  endif()
endif()
