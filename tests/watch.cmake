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

# The companion's public watch (QxSerialFindWatch.h), through the room's
# static archive, whose internals (the listing count) the burst case reads.
# On Linux the kernel cases skip themselves without root; the
# identification runs qxserial-sim on pseudo-terminals.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(watch_test watch_test.cpp plant.cpp)
  target_include_directories(watch_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/find/src)
  target_link_libraries(watch_test PRIVATE qxfind_static GTest::gtest_main Threads::Threads)
  if(TARGET qxserial-sim)
    target_compile_definitions(watch_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(watch_test qxserial-sim)
  endif()
  qx_warnings(watch_test)
  gtest_discover_tests(watch_test
    TEST_PREFIX "find_watch."
    PROPERTIES LABELS find TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(watch_test)
endif()
