# The live port watches of Linux (the kernel's uevents, and the polling of a
# device folder where they cannot be had): their sources built into the test
# itself, as the companion library does not carry them yet. The kernel cases
# skip themselves without root or without ttyS0's uevent file.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(uevent_watch_test uevent_watch_test.cpp
    ${PROJECT_SOURCE_DIR}/find/src/posix/uevent_watch.cpp
    ${PROJECT_SOURCE_DIR}/find/src/posix/port_poll_watch.cpp)
  target_include_directories(uevent_watch_test PRIVATE ${PROJECT_SOURCE_DIR}/find/src)
  target_link_libraries(uevent_watch_test PRIVATE GTest::gtest_main Threads::Threads)
  qx_warnings(uevent_watch_test)
  gtest_discover_tests(uevent_watch_test
    TEST_PREFIX "watch."
    PROPERTIES LABELS find TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(uevent_watch_test)
endif()
