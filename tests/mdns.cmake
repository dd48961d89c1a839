# The network browse for cameras behind terminal servers (DNS-SD over
# multicast DNS): the DNS message reader on its own, and the browser
# against a plant of hosts in network namespaces, each with its own
# avahi-daemon and ser2net (skipped where that cannot be had). The sources
# are linked in directly until they are part of QxSerialFind.
set(QX_MDNS_SOURCES ${PROJECT_SOURCE_DIR}/find/src/mdns/dns_message.cpp)

add_executable(dns_message_test dns_message_test.cpp ${QX_MDNS_SOURCES})
target_include_directories(dns_message_test PRIVATE ${PROJECT_SOURCE_DIR}/find/src)
target_link_libraries(dns_message_test PRIVATE GTest::gtest_main)
qx_warnings(dns_message_test)
include(GoogleTest)
gtest_discover_tests(dns_message_test
  TEST_PREFIX "mdns."
  PROPERTIES LABELS "find;unit" TIMEOUT 60
  DISCOVERY_TIMEOUT 60)
qx_discovered_test_environment(dns_message_test)

# The browser against a plant of namespaces (root, Linux only). CI needs the
# packages iproute2 dbus avahi-daemon avahi-utils ser2net; without them or
# root each case is skipped with the reason.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET qxserial-sim)
  set(QX_MDNS_BROWSER_SOURCES ${QX_MDNS_SOURCES} ${PROJECT_SOURCE_DIR}/find/src/mdns/mdns_browser.cpp)
  add_executable(mdns_plant_test mdns_plant_test.cpp plant.cpp ${QX_MDNS_BROWSER_SOURCES})
  target_include_directories(mdns_plant_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/find/src)
  target_link_libraries(mdns_plant_test PRIVATE GTest::gtest_main Threads::Threads)
  target_compile_definitions(mdns_plant_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(mdns_plant_test qxserial-sim)
  qx_warnings(mdns_plant_test)
  gtest_discover_tests(mdns_plant_test
    TEST_PREFIX "mdns."
    PROPERTIES LABELS "find;plant" TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(mdns_plant_test)
endif()
