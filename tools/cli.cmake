# qxserial, the command-line tool. It reaches the library only through the
# public header and the shared library; `list` and the signal handling of
# `watch` are POSIX, so the tool is not built for Windows.
if(NOT WIN32)
  add_executable(qxserial
    ${CMAKE_CURRENT_LIST_DIR}/qxserial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_camera.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_ports.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_report.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qxserial_cli_watch.cpp)
  target_link_libraries(qxserial PRIVATE QxSerialCtrl)
  qx_warnings(qxserial)

  # Installed next to the library: find it through a path relative to the
  # program, wherever the tree is installed.
  include(GNUInstallDirs)
  file(RELATIVE_PATH _qx_cli_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(qxserial PROPERTIES INSTALL_RPATH "$ORIGIN/${_qx_cli_bin_to_lib}")
  install(TARGETS qxserial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
