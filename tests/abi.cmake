# The Windows side: the DLL's binary interface, the Win32 transport and
# platform layer, and the end-to-end program for a COM port. Built only for
# Windows; scripts/test-windows runs them under Wine.
if(WIN32)
  # Programs that use the DLL find it beside them.
  function(qx_dll_beside target)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endfunction()

  # The export list as rows QX_EXPORT_ROW(NAME, BYTES), for the program that
  # checks the DLL's export table against it.
  include(${PROJECT_SOURCE_DIR}/cmake/ExportList.cmake)
  qx_read_export_list(qx_abi_names qx_abi_bytes)
  set(qx_abi_list "// Made by tests/abi.cmake from cmake/exports.txt.\n")
  foreach(name bytes IN ZIP_LISTS qx_abi_names qx_abi_bytes)
    string(APPEND qx_abi_list "QX_EXPORT_ROW(${name}, ${bytes})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qx_export_rows.h CONTENT "${qx_abi_list}" @ONLY)

  # Loads QxSerialCtrl.dll itself, so it links neither the DLL nor the core.
  add_executable(abi_win32 abi_win32.cpp)
  target_include_directories(abi_win32 PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR})
  qx_warnings(abi_win32)
  add_dependencies(abi_win32 QxSerialCtrl)
  qx_dll_beside(abi_win32)
  add_test(NAME abi_win32 COMMAND abi_win32 QxSerialCtrl.dll)
  set_tests_properties(abi_win32 PROPERTIES LABELS abi TIMEOUT 300)

  # The transport's pure mappings and the platform layer; the COM port
  # cases (the transport's, and a close during the link monitor's poll) run
  # when QX_TEST_COM_PORT names a port with qxserial-sim behind it, those of
  # an unplug and a camera that stops reading when QX_TEST_RELAY_PORT names
  # one the test steers (tests/sim_relay_win32.h).
  qx_add_test(win32_test port_win32_test.cpp close_win32_test.cpp platform_win32_test.cpp LABELS win32 TIMEOUT 300)
  target_include_directories(win32_test PRIVATE ${PROJECT_SOURCE_DIR}/port/src ${PROJECT_SOURCE_DIR}/platform/win32)

  # Linked through the import library, as a caller compiling against
  # QxSerialCtrl.h links it. Needs a COM port: run by scripts/test-windows.
  add_executable(e2e_win32 e2e_win32.cpp)
  target_link_libraries(e2e_win32 PRIVATE QxSerialCtrl)
  qx_warnings(e2e_win32)
  qx_dll_beside(e2e_win32)
endif()
