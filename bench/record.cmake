# Recorded against replayed timing: qxserial record on a pty camera and on
# the replay of its profile, side by side.
if(NOT WIN32 AND TARGET qxserial-sim AND TARGET qxserial)
  add_executable(record_bench ${CMAKE_CURRENT_LIST_DIR}/record_bench.cpp)
  target_link_libraries(record_bench PRIVATE qxsim_files Threads::Threads)
  target_include_directories(record_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(record_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>"
                                                  QX_CLI_PROGRAM="$<TARGET_FILE:qxserial>")
  add_dependencies(record_bench qxserial-sim qxserial)
  qx_warnings(record_bench)
endif()
