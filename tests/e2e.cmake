# End to end: the public functions against the virtual camera, both on a real
# pseudo-terminal (qxserial-sim as a child process, through the OS transport)
# and in-process ("sim:" ports).
if(NOT WIN32)
  qx_add_test(e2e_test e2e_test.cpp LABELS e2e TIMEOUT 300)
  if(TARGET qxserial-sim)
    target_compile_definitions(e2e_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(e2e_test qxserial-sim)
  endif()
endif()
