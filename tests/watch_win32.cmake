# The live port watch of Windows: its sources built into the test itself, as
# the companion library does not carry them yet. Under Wine the test makes
# ports come and go in the prefix it runs in (SERIALCOMM values, dosdevices
# links), all of them COM2xx ports that lead to nothing serial.
if(WIN32)
  add_executable(device_watch_win32_test device_watch_win32_test.cpp
    ${PROJECT_SOURCE_DIR}/find/src/win32/device_watch_win32.cpp)
  target_include_directories(device_watch_win32_test PRIVATE ${PROJECT_SOURCE_DIR}/find/src)
  # cfgmgr32 is loaded at run time, where it has CM_Register_Notification.
  target_link_libraries(device_watch_win32_test PRIVATE GTest::gtest_main advapi32 user32)
  qx_warnings(device_watch_win32_test)
  add_test(NAME device_watch_win32_test COMMAND device_watch_win32_test)
  set_tests_properties(device_watch_win32_test PROPERTIES LABELS "find;win32" TIMEOUT 300)
endif()
