# Recording a camera and replaying it through the real programs: qxserial
# record and tap against virtual cameras on pseudo-terminals and in the
# process, the files replayed by qxserial-sim and sim: names (POSIX).
if(TARGET qxserial AND NOT WIN32)
  include(GoogleTest)
  add_executable(record_test record_test.cpp)
  target_link_libraries(record_test PRIVATE qxserial_cli QxSerialCtrl qxsim_files qxtest_support GTest::gtest_main
    Threads::Threads)
  target_include_directories(record_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(record_test PRIVATE QX_CLI_PROGRAM="$<TARGET_FILE:qxserial>")
  add_dependencies(record_test qxserial)
  if(TARGET qxserial-sim)
    target_compile_definitions(record_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(record_test qxserial-sim)
  endif()
  qx_warnings(record_test)
  gtest_discover_tests(record_test
    TEST_PREFIX "record."
    PROPERTIES LABELS "cli;sim" TIMEOUT 600
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(record_test)
endif()
