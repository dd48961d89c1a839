# The virtual camera: device model, "sim:" transport, qxserial-sim on a pty.
qx_add_test(sim_test sim_test.cpp LABELS sim)
if(TARGET qxserial-sim)
  target_compile_definitions(sim_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(sim_test qxserial-sim)
endif()
