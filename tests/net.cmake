# Network ports: the Telnet framing and port names on their own, and the
# tcp:// and rfc2217:// transports against the real ser2net (POSIX; skipped
# with a reason when ser2net is not installed, scripts/test.d/50-net
# installs it).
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
