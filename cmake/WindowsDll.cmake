# The Windows DLL: QxSerialCtrl.dll and its import library, exporting the
# eleven functions under their plain names (cmake/QxSerialCtrl.def). Included
# by the top-level CMakeLists.txt when WIN32, after the targets are defined.

# The compiler names a __stdcall function _NAME@N. The .def file lists the
# exports under those names and --kill-at exports them without the @N, as
# callers of the original DLL resolve them; nothing else leaks out.
set(qx_def ${PROJECT_SOURCE_DIR}/cmake/QxSerialCtrl.def)
target_sources(QxSerialCtrl PRIVATE ${qx_def})
target_link_options(QxSerialCtrl PRIVATE -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(QxSerialCtrl PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")

# The import library ld writes has lost the @N too, so code compiled against
# QxSerialCtrl.h (which refers to _NAME@N) would not link with it. dlltool
# writes it again from the .def: decorated symbols that import the plain
# names.
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "dlltool is needed to write the import library of QxSerialCtrl.dll")
endif()
add_custom_command(TARGET QxSerialCtrl POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --def ${qx_def} --dllname $<TARGET_FILE_NAME:QxSerialCtrl>
          --output-lib $<TARGET_LINKER_FILE:QxSerialCtrl> --kill-at
  VERBATIM)
