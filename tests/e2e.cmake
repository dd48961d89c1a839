# End to end: the public functions against the virtual camera, both on a real
# pseudo-terminal (qxserial-sim as a child process, through the OS transport)
# and in-process ("sim:" ports). Each case runs on its own under ctest, so
# the slow ones (a silent camera, a write the camera never takes) overlap.
if(NOT WIN32)
  qx_add_test(e2e_test e2e_test.cpp LABELS e2e TIMEOUT 300 DISCOVER)
  if(TARGET qxserial-sim)
    target_compile_definitions(e2e_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(e2e_test qxserial-sim)
  endif()
endif()
