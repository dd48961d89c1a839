# The soak program: random calls from many threads over virtual cameras,
# unplug cycles, descriptors and threads before and after, a watchdog.
# A short run belongs to the suite; longer ones are run by hand:
#   build/tests/soak --threads 32 --seconds 600 --cycles 50
if(NOT WIN32)
  add_executable(soak soak.cpp)
  target_link_libraries(soak PRIVATE $<TARGET_OBJECTS:qxserialctrl_static> qxserialctrl_static Threads::Threads)
  qx_warnings(soak)
  add_test(NAME soak_short COMMAND soak --threads 8 --seconds 20 --cycles 3)
  set_tests_properties(soak_short PROPERTIES LABELS soak TIMEOUT 300 ENVIRONMENT "${QX_TEST_ENVIRONMENT}")
  # Through ser2net, restarted under the calls (the network phase says why it
  # is skipped when ser2net is missing).
  if(TARGET qxserial-sim)
    target_compile_definitions(soak PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(soak qxserial-sim)
    add_test(NAME soak_net_short COMMAND soak --threads 4 --seconds 2 --cycles 1 --net-restarts 5)
    set_tests_properties(soak_net_short PROPERTIES LABELS "soak;net" TIMEOUT 300 ENVIRONMENT "${QX_TEST_ENVIRONMENT}")
  endif()
endif()
