# qxserial, the command-line tool, for POSIX systems and Windows. It reaches
# the library only through the public header and the shared library (on
# Windows the DLL through its import library); what differs between the
# systems is in the *_posix.cpp and *_win32.cpp files.
if(WIN32)
  set(_qx_cli_os win32)
else()
  set(_qx_cli_os posix)
endif()
add_executable(qxserial
  ${CMAKE_CURRENT_LIST_DIR}/qxserial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_os_${_qx_cli_os}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_ports_${_qx_cli_os}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_scan_${_qx_cli_os}.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_watch.cpp)
target_link_libraries(qxserial PRIVATE QxSerialCtrl)
if(WIN32)
  # The registry and SetupAPI for list, Winsock for telling addresses from
  # names; all system DLLs.
  target_link_libraries(qxserial PRIVATE setupapi advapi32 ws2_32)
  # The DLL beside the program, so that it runs from the build tree.
  add_custom_command(TARGET qxserial POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:qxserial>)
endif()
qx_warnings(qxserial)

include(GNUInstallDirs)
if(NOT WIN32)
  # Installed next to the library: find it through a path relative to the
  # program, wherever the tree is installed.
  file(RELATIVE_PATH _qx_cli_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(qxserial PROPERTIES INSTALL_RPATH "$ORIGIN/${_qx_cli_bin_to_lib}")
endif()
# On Windows the DLL is installed to bin/ as well, where the program finds it.
install(TARGETS qxserial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
