# Network ports: the Telnet framing and port names on their own, and the
# tcp:// and rfc2217:// transports against the real ser2net (POSIX; skipped
# with a reason when ser2net is not installed; scripts/test installs it).
qx_add_test(net_codec_test net_codec_test.cpp LABELS net)
target_include_directories(net_codec_test PRIVATE ${CMAKE_SOURCE_DIR}/port/src)
if(NOT WIN32)
  qx_add_test(net_test net_test.cpp LABELS net TIMEOUT 300)
  target_include_directories(net_test PRIVATE ${CMAKE_SOURCE_DIR}/port/src)
  if(TARGET qxserial-sim)
    target_compile_definitions(net_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(net_test qxserial-sim)
  endif()
endif()
# Windows: the DLL through Winsock against ser2net on the Linux side of Wine
# (run by scripts/test-net-windows).
if(WIN32)
  add_executable(net_win32 net_win32.cpp)
  target_link_libraries(net_win32 PRIVATE QxSerialCtrl ws2_32)
  qx_warnings(net_win32)
  if(COMMAND qx_dll_beside)
    qx_dll_beside(net_win32)
  endif()
endif()
# Servers that misbehave, played by a small server in the test (POSIX).
if(NOT WIN32)
  qx_add_test(net_hostile_test net_hostile_test.cpp LABELS net TIMEOUT 600)
  target_include_directories(net_hostile_test PRIVATE ${CMAKE_SOURCE_DIR}/port/src)
  # A program of its own: it replaces send for the whole process.
  qx_add_test(net_early_close_test net_early_close_test.cpp LABELS net TIMEOUT 300)
  target_link_libraries(net_early_close_test PRIVATE ${CMAKE_DL_LIBS})
endif()
# Servers whose option commands the client answers while a reset waits behind
# them (POSIX): each receive runs once, on the link monitor's stack size.
if(NOT WIN32)
  qx_add_test(net_reentry_test net_reentry_test.cpp LABELS net TIMEOUT 300)
endif()
