# The live watch: the time from a kernel uevent to the watch's ARRIVED, and
# from a virtual camera's terminal appearing to its CAMERA, beside the same
# steps done by hand in the same run (Linux; as root).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET qxserial-sim)
  add_executable(qxserial_watch_bench ${CMAKE_CURRENT_LIST_DIR}/watch_bench.cpp)
  target_include_directories(qxserial_watch_bench PRIVATE ${PROJECT_SOURCE_DIR}/find/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qxserial_watch_bench PRIVATE qxfind_static Threads::Threads)
  target_compile_definitions(qxserial_watch_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_watch_bench qxserial-sim)
  qx_warnings(qxserial_watch_bench)
endif()
