# Closing and losing a camera on a COM port, the DLL beside a reference
# Win32 client: built in the cross build, run under Wine by bench/wine-bench
# (not part of the tests).
if(WIN32)
  add_executable(qxserial_wine_close_bench ${CMAKE_CURRENT_LIST_DIR}/wine_close_bench.cpp)
  target_link_libraries(qxserial_wine_close_bench PRIVATE QxSerialCtrl)
  target_include_directories(qxserial_wine_close_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  qx_warnings(qxserial_wine_close_bench)
  add_custom_command(TARGET qxserial_wine_close_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:qxserial_wine_close_bench>
    VERBATIM)
endif()
