# The DLL beside a minimal Win32 client on a COM port: built in the cross
# build, run under Wine by bench/wine-bench (not part of the tests).
if(WIN32)
  add_executable(qxserial_wine_bench ${CMAKE_CURRENT_LIST_DIR}/wine_bench.cpp)
  target_link_libraries(qxserial_wine_bench PRIVATE QxSerialCtrl)
  qx_warnings(qxserial_wine_bench)
  add_custom_command(TARGET qxserial_wine_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:qxserial_wine_bench>
    VERBATIM)
endif()

# The platform layer's timed waits beside the plain Sleep (bench/wine-bench).
if(WIN32)
  add_executable(qxserial_wine_waits_bench ${CMAKE_CURRENT_LIST_DIR}/wine_waits_bench.cpp)
  target_link_libraries(qxserial_wine_waits_bench PRIVATE qxplatform)
  target_include_directories(qxserial_wine_waits_bench PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32)
  qx_warnings(qxserial_wine_waits_bench)
endif()
