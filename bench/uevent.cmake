# The live port watch: the time from a kernel uevent to the watch's callback,
# beside a bare netlink reader in the same run (Linux; as root).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(uevent_bench ${CMAKE_CURRENT_LIST_DIR}/uevent_bench.cpp
    ${PROJECT_SOURCE_DIR}/find/src/posix/uevent_watch.cpp)
  target_include_directories(uevent_bench PRIVATE ${PROJECT_SOURCE_DIR}/find/src ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(uevent_bench PRIVATE Threads::Threads)
  qx_warnings(uevent_bench)
endif()
