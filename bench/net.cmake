# Key reads through ser2net: the library over tcp:// and rfc2217:// against a
# minimal client and against the direct pseudo-terminal (needs ser2net).
if(NOT WIN32 AND TARGET qxserial-sim)
  add_executable(qxserial_net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
  target_link_libraries(qxserial_net_bench PRIVATE QxSerialCtrl Threads::Threads)
  target_include_directories(qxserial_net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(qxserial_net_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_net_bench qxserial-sim)
  qx_warnings(qxserial_net_bench)
endif()
