# qxserial: its text helpers and port listing are linked in, the program
# itself is run as a field engineer runs it. Each test runs on its own
# under ctest, so the slow ones (a silent camera, an unplug) overlap.
if(TARGET qxserial AND NOT WIN32)
  include(GoogleTest)
  add_executable(cli_test cli_test.cpp)
  # The hints of a probe are read from the tool's own functions, which link the
  # library.
  target_link_libraries(cli_test PRIVATE qxserial_cli QxSerialCtrl qxtest_support GTest::gtest_main Threads::Threads)
  # The port component's error numbers, which the tool's reading of them must match.
  target_include_directories(cli_test PRIVATE ${PROJECT_SOURCE_DIR}/port/include)
  target_compile_definitions(cli_test PRIVATE QX_CLI_PROGRAM="$<TARGET_FILE:qxserial>")
  add_dependencies(cli_test qxserial)
  if(TARGET qxserial-sim)
    target_compile_definitions(cli_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(cli_test qxserial-sim)
  endif()
  qx_warnings(cli_test)
  gtest_discover_tests(cli_test
    TEST_PREFIX "cli."
    PROPERTIES LABELS cli TIMEOUT 600
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(cli_test)
endif()

# The tool's way to a camera against a scripted stand-in for the library:
# the order of library calls after a failure, and the rates of --baud auto.
if(TARGET qxserial AND NOT WIN32)
  add_executable(cli_session_test cli_session_test.cpp)
  target_link_libraries(cli_session_test PRIVATE qxserial_cli GTest::gtest_main Threads::Threads)
  qx_warnings(cli_session_test)
  gtest_discover_tests(cli_session_test
    TEST_PREFIX "cli."
    PROPERTIES LABELS cli TIMEOUT 60
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(cli_session_test)
endif()
