# The scan for cameras: QxSerialFind beside an older qxserial's scan (give its
# path), on pseudo-terminals with qxserial-sim behind some of them.
if(NOT WIN32 AND TARGET qxserial-sim)
  add_executable(qxserial_scan_bench ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp)
  target_link_libraries(qxserial_scan_bench PRIVATE QxSerialFind QxSerialCtrl Threads::Threads)
  target_include_directories(qxserial_scan_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(qxserial_scan_bench PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
  add_dependencies(qxserial_scan_bench qxserial-sim)
  qx_warnings(qxserial_scan_bench)
endif()
