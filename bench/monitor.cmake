# The link monitor's figures beside a minimal client: close after a baud
# switch (pty, tcp://, rfc2217:// through ser2net), reads waiting behind a
# poll, unplug to callback, and the cost of idle open handles.
if(NOT WIN32 AND TARGET qxserial-sim)
  add_executable(qxserial_monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
  target_link_libraries(qxserial_monitor_bench PRIVATE QxSerialCtrl Threads::Threads)
  target_include_directories(qxserial_monitor_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(qxserial_monitor_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_monitor_bench qxserial-sim)
  qx_warnings(qxserial_monitor_bench)
endif()
