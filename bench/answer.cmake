# Side by side: this library's transactions against a minimal client on the
# same camera in the same run (pseudo-terminal and in-process cameras).
if(NOT WIN32 AND TARGET qxserial-sim)
  add_executable(qxserial_answer_bench ${CMAKE_CURRENT_LIST_DIR}/answer_bench.cpp)
  # The static library: the in-process camera the minimal client talks to is
  # the one the library's "sim:" port reaches.
  target_link_libraries(qxserial_answer_bench PRIVATE
    $<TARGET_OBJECTS:qxserialctrl_static> qxserialctrl_static Threads::Threads)
  target_include_directories(qxserial_answer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(qxserial_answer_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_answer_bench qxserial-sim)
  qx_warnings(qxserial_answer_bench)
endif()
