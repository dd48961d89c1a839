# The round-trip and close-time benchmark over the pseudo-terminal camera.
if(NOT WIN32 AND TARGET qxserial-sim)
  # Through the shared library, as an application uses it.
  add_executable(qxserial_bench ${CMAKE_CURRENT_LIST_DIR}/roundtrip_bench.cpp)
  target_link_libraries(qxserial_bench PRIVATE QxSerialCtrl Threads::Threads)
  # sim_program.h: qxserial-sim as a child process, shared with the tests.
  target_include_directories(qxserial_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(qxserial_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_bench qxserial-sim)
  qx_warnings(qxserial_bench)
endif()
