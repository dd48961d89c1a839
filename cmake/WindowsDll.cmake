# The Windows DLL: QxSerialCtrl.dll and its import library, exporting the
# eleven functions under their plain names (cmake/QxSerialCtrl.def), and the
# load and unload steps of the two Windows images. Included by the top-level
# CMakeLists.txt when WIN32, after the targets are defined.

# The load and unload steps run from DllMain in the DLL and from a
# constructor in the static core, which has no DllMain. Each image gets its
# own small object; qxcore, shared by both, carries neither.
get_target_property(qx_core_sources qxcore SOURCES)
list(FIND qx_core_sources src/api/image_win32.cpp qx_image_index)
if(qx_image_index LESS 0)
  message(FATAL_ERROR "qxcore no longer lists src/api/image_win32.cpp: update cmake/WindowsDll.cmake")
endif()
list(REMOVE_AT qx_core_sources ${qx_image_index})
set_property(TARGET qxcore PROPERTY SOURCES ${qx_core_sources})

foreach(image dll static)
  if(image STREQUAL dll)
    set(qx_image_source ${PROJECT_SOURCE_DIR}/src/api/image_win32.cpp)
  else()
    set(qx_image_source ${PROJECT_SOURCE_DIR}/src/api/image_win32_static.cpp)
  endif()
  add_library(qximage_${image} OBJECT ${qx_image_source})
  target_include_directories(qximage_${image} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  qx_warnings(qximage_${image})
endforeach()
target_sources(QxSerialCtrl PRIVATE $<TARGET_OBJECTS:qximage_dll>)
target_sources(qxserialctrl_static PRIVATE $<TARGET_OBJECTS:qximage_static>)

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
