# A recorded camera replayed: the profile and transcript files, replay
# through the public functions ("sim:" profile=), and qxserial-sim
# --profile / --transcript on a pseudo-terminal (POSIX).
if(NOT WIN32)
  qx_add_test(replay_test replay_test.cpp LABELS sim)
  target_link_libraries(replay_test PRIVATE qxtest_support)
  target_compile_definitions(replay_test PRIVATE QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(TARGET qxserial-sim)
    target_compile_definitions(replay_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(replay_test qxserial-sim)
  endif()
endif()
