# The network browse (DNS-SD over multicast DNS) in a plant of hosts in
# network namespaces with avahi-daemon and ser2net, beside avahi-browse
# (root; packages iproute2 dbus avahi-daemon avahi-utils ser2net).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET qxserial-sim)
  add_executable(qxserial_mdns_plant_bench ${CMAKE_CURRENT_LIST_DIR}/mdns_plant_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/plant.cpp ${PROJECT_SOURCE_DIR}/find/src/mdns/dns_message.cpp
    ${PROJECT_SOURCE_DIR}/find/src/mdns/mdns_browser.cpp)
  target_link_libraries(qxserial_mdns_plant_bench PRIVATE Threads::Threads)
  target_include_directories(qxserial_mdns_plant_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/find/src)
  target_compile_definitions(qxserial_mdns_plant_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_mdns_plant_bench qxserial-sim)
  qx_warnings(qxserial_mdns_plant_bench)
endif()
