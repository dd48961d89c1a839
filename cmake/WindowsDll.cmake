# The Windows DLL: QxSerialCtrl.dll and its import libraries, exporting the
# functions of cmake/exports.txt under their plain names. Included by the
# top-level CMakeLists.txt when WIN32, after the targets are defined.

# On 32-bit Windows the compiler names a __stdcall function _NAME@N. The
# .def file, made here from the export list, names the exports that way, and
# --kill-at exports them without the @N, as callers of the original DLL
# resolve them; nothing else leaks out. On x86-64 there is one calling
# convention and no decoration: the .def names the plain symbols, and
# --kill-at finds nothing to strip.
include(${CMAKE_CURRENT_LIST_DIR}/ExportList.cmake)
qx_read_export_list(qx_export_names qx_export_bytes)
set(qx_def_text "; Made by cmake/WindowsDll.cmake from cmake/exports.txt.\nLIBRARY QxSerialCtrl.dll\nEXPORTS\n")
foreach(name bytes IN ZIP_LISTS qx_export_names qx_export_bytes)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    string(APPEND qx_def_text "    ${name}@${bytes}\n")
  else()
    string(APPEND qx_def_text "    ${name}\n")
  endif()
endforeach()
set(qx_def ${PROJECT_BINARY_DIR}/QxSerialCtrl.def)
file(CONFIGURE OUTPUT ${qx_def} CONTENT "${qx_def_text}" @ONLY)
target_sources(QxSerialCtrl PRIVATE ${qx_def})
# The import slots of the winpthreads calls the library never makes
# (suspending threads, setting the clock or the affinity): see the file.
target_sources(QxSerialCtrl PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/unused_imports_win32.cpp)
target_link_options(QxSerialCtrl PRIVATE -Wl,--kill-at -Wl,--no-undefined)
set_target_properties(QxSerialCtrl PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")

# On 32-bit Windows the import library ld writes has lost the @N too, so
# code compiled against QxSerialCtrl.h (which refers to _NAME@N) would not
# link with it. dlltool writes it again from the .def: decorated symbols that
# import the plain names (on x86-64, plain symbols for plain names, the same
# either way). Two copies under the names each toolchain looks for: QxSerialCtrl.lib
# for MSVC (and CMake's imported target), libQxSerialCtrl.dll.a for mingw's
# -lQxSerialCtrl.
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "dlltool is needed to write the import libraries of QxSerialCtrl.dll")
endif()
set(qx_mingw_implib $<TARGET_LINKER_FILE_DIR:QxSerialCtrl>/libQxSerialCtrl.dll.a)
add_custom_command(TARGET QxSerialCtrl POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --def ${qx_def} --dllname $<TARGET_FILE_NAME:QxSerialCtrl>
          --output-lib $<TARGET_LINKER_FILE:QxSerialCtrl> --kill-at
  COMMAND ${CMAKE_DLLTOOL} --def ${qx_def} --dllname $<TARGET_FILE_NAME:QxSerialCtrl>
          --output-lib ${qx_mingw_implib} --kill-at
  VERBATIM)
include(GNUInstallDirs)
install(FILES ${qx_mingw_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
