# qxserial's Windows texts, cross-built and run under Wine. The tool
# itself is run under Wine by scripts/test-windows (tests/cli_win32.py).
if(WIN32 AND TARGET qxserial)
  add_executable(cli_win32_test cli_win32_test.cpp)
  # The tool's own functions link the DLL; the port component's error
  # numbers are read from its header.
  target_link_libraries(cli_win32_test PRIVATE qxserial_cli QxSerialCtrl GTest::gtest_main)
  target_include_directories(cli_win32_test PRIVATE ${PROJECT_SOURCE_DIR}/port/include)
  qx_warnings(cli_win32_test)
  # Both DLLs beside the program, so that it runs from the build tree.
  add_custom_command(TARGET cli_win32_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE:QxSerialFind>
            $<TARGET_FILE_DIR:cli_win32_test>
    VERBATIM)
  add_test(NAME cli_win32_test COMMAND cli_win32_test)
  set_tests_properties(cli_win32_test PROPERTIES LABELS cli TIMEOUT 120)
endif()
