# Package files for programs that use an installed QxSerialCtrl: the CMake
# package (configuration and version files beside the exported targets) and
# a pkg-config file. Included by the top-level CMakeLists.txt after the
# install rules of the library, its header and its targets file.
include(CMakePackageConfigHelpers)

# The ELF version script, made from the export list: the shared library
# exports exactly these functions (the DLL's .def is made the same way in
# cmake/WindowsDll.cmake), all in one version node named after the major
# version. Programs linked against the library then ask for
# QX_SERIAL_Open@QXSERIALCTRL_1.0, and a library of another major version,
# whose functions sit in another node, cannot satisfy them by accident.
if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/ExportList.cmake)
  qx_read_export_list(qx_export_names qx_export_bytes)
  set(QX_VERSION_NODE QXSERIALCTRL_${PROJECT_VERSION_MAJOR}.0)
  set(qx_map_text "/* Made by cmake/Packaging.cmake from cmake/exports.txt. */\n${QX_VERSION_NODE} {\n  global:\n")
  foreach(name IN LISTS qx_export_names)
    string(APPEND qx_map_text "    ${name};\n")
  endforeach()
  string(APPEND qx_map_text "  local:\n    *;\n};\n")
  set(qx_map ${PROJECT_BINARY_DIR}/QxSerialCtrl.map)
  file(CONFIGURE OUTPUT ${qx_map} CONTENT "${qx_map_text}" @ONLY)
  target_link_options(QxSerialCtrl PRIVATE -Wl,--version-script=${qx_map})
  set_property(TARGET QxSerialCtrl APPEND PROPERTY LINK_DEPENDS ${qx_map})
endif()

# The header's version macros are the version programs are compiled
# against; they must be the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/QxSerialCtrl.h qx_version_lines REGEX "^#define QX_SERIAL_VERSION(_[A-Z]+)? ")
set(qx_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define QX_SERIAL_VERSION_${part} ([0-9]+)" _ "${qx_version_lines}")
  list(APPEND qx_header_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN qx_header_version . qx_header_version)
string(REGEX MATCH "#define QX_SERIAL_VERSION (0x[0-9A-Fa-f]+)" _ "${qx_version_lines}")
math(EXPR qx_version_hex "(${PROJECT_VERSION_MAJOR} << 24) | (${PROJECT_VERSION_MINOR} << 16) | ${PROJECT_VERSION_PATCH}"
     OUTPUT_FORMAT HEXADECIMAL)
if(NOT qx_header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 OR NOT CMAKE_MATCH_1 EQUAL qx_version_hex)
  message(FATAL_ERROR "include/QxSerialCtrl.h says version ${qx_header_version} (${CMAKE_MATCH_1}), "
                      "CMakeLists.txt ${PROJECT_VERSION} (${qx_version_hex}): give both the same")
endif()

# A project that adds this tree with add_subdirectory names the library as
# an installed package's user does.
add_library(QxSerialCtrl::QxSerialCtrl ALIAS QxSerialCtrl)

set(qx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QxSerialCtrl)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QxSerialCtrlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QxSerialCtrlConfig.cmake INSTALL_DESTINATION ${qx_cmake_dir})
# Any 1.x satisfies find_package(QxSerialCtrl 1.y) for y up to x; the pointer
# size must match, so a 64-bit project does not pick the 32-bit DLL.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QxSerialCtrlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QxSerialCtrlConfig.cmake ${PROJECT_BINARY_DIR}/QxSerialCtrlConfigVersion.cmake
  DESTINATION ${qx_cmake_dir} COMPONENT development)

# Installed into the system's own folders (prefix /usr, as the Debian
# packages are): the programs find the libraries where the loader looks
# anyway, so they carry no RUNPATH (every install RPATH is left out, so
# this comes before the programs' folders are added), and the .pc files
# name the folders as they are (-I/usr/include, which pkg-config then leaves
# out as a system folder).
if(WIN32)
  set(qx_system_install_default OFF)
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(qx_system_install_default ON)
else()
  set(qx_system_install_default OFF)
endif()
option(QX_SYSTEM_INSTALL "Install into the system's folders as the Debian packages do (default: ON for prefix /usr): no RUNPATH, absolute .pc folders, a copyright file and changelog for each package"
       ${qx_system_install_default})
if(QX_SYSTEM_INSTALL)
  set(CMAKE_SKIP_INSTALL_RPATH ON)
endif()

# Elsewhere the .pc file finds its prefix from its own place, so an
# installed tree can be moved (or installed with cmake --install --prefix)
# as a whole; only absolute install directories are written as they are.
set(qx_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(QX_SYSTEM_INSTALL)
  set(QX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  foreach(part LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${part}}")
      set(QX_PC_${part} ${CMAKE_INSTALL_${part}})
    else()
      set(QX_PC_${part} "\${prefix}/${CMAKE_INSTALL_${part}}")
    endif()
  endforeach()
elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(QX_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(QX_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH qx_pc_up /qx/${qx_pc_dir} /qx)
  string(REGEX REPLACE "/$" "" qx_pc_up "${qx_pc_up}")
  set(QX_PC_PREFIX "\${pcfiledir}/${qx_pc_up}")
  set(QX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QxSerialCtrl.pc.in ${PROJECT_BINARY_DIR}/QxSerialCtrl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QxSerialCtrl.pc DESTINATION ${qx_pc_dir} COMPONENT development)
