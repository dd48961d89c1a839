# qxserial's Windows port listing, cross-built and run under Wine. The tool
# itself is run under Wine by scripts/test-windows (tests/cli_win32.py).
if(WIN32 AND TARGET qxserial)
  add_executable(cli_win32_test cli_win32_test.cpp)
  target_link_libraries(cli_win32_test PRIVATE qxserial_cli GTest::gtest_main)
  qx_warnings(cli_win32_test)
  add_test(NAME cli_win32_test COMMAND cli_win32_test)
  set_tests_properties(cli_win32_test PROPERTIES LABELS cli TIMEOUT 120)
endif()
