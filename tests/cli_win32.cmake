# qxserial's Windows port listing, cross-built and run under Wine. The tool
# itself is run under Wine by scripts/test-windows (tests/cli_win32.py).
if(WIN32 AND TARGET qxserial)
  set(_qx_cli_dir ${CMAKE_SOURCE_DIR}/tools)
  add_executable(cli_win32_test cli_win32_test.cpp ${_qx_cli_dir}/qxserial_cli_ports_win32.cpp)
  target_include_directories(cli_win32_test PRIVATE ${_qx_cli_dir} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(cli_win32_test PRIVATE GTest::gtest_main setupapi advapi32)
  qx_warnings(cli_win32_test)
  add_test(NAME cli_win32_test COMMAND cli_win32_test)
  set_tests_properties(cli_win32_test PROPERTIES LABELS cli TIMEOUT 120)
endif()
