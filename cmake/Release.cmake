# What the release packages hold beyond the library and its development
# files: the documents, the manual pages and the bash completion of the
# programs; and the packages themselves (CPack). Included by the top-level
# CMakeLists.txt after the programs are defined. scripts/release builds every
# package of a release.
#
# Install components, which the Debian packages follow:
#   runtime      the shared library (SONAME file and its link), the documents
#                (libqxserialctrl1)
#   development  the header, the unversioned link, the CMake package and the
#                pkg-config file (libqxserialctrl-dev)
#   tools        qxserial, qxserial-sim, their manual pages and the
#                completion (qxserial-tools)
include(GNUInstallDirs)

set(QX_MAN_PAGES AUTO CACHE STRING "Write the programs' manual pages with help2man: AUTO (when it is installed), ON, OFF")
set_property(CACHE QX_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
set(QX_PACKAGE_CONTACT "QxSerialCtrl maintainers <maintainers@qxserialctrl.invalid>"
    CACHE STRING "The maintainer named in the Debian packages")

# The documents: under share/doc/qxserialctrl on Linux, beside bin/ and
# lib/ at the top of the Windows archive.
if(WIN32)
  set(qx_doc_dir .)
else()
  set(qx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/qxserialctrl)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${qx_doc_dir} COMPONENT runtime)

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/qxserial
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)
endif()

# The manual pages come from the programs' own help, so they are written
# where the programs run: in a native build.
if(NOT QX_MAN_PAGES STREQUAL "OFF" AND NOT CMAKE_CROSSCOMPILING AND TARGET qxserial)
  find_program(QX_HELP2MAN help2man)
  if(NOT QX_HELP2MAN AND QX_MAN_PAGES STREQUAL "ON")
    message(FATAL_ERROR "QX_MAN_PAGES=ON needs help2man (Debian package help2man)")
  endif()
  if(QX_HELP2MAN)
    set(qx_man_dir ${PROJECT_BINARY_DIR}/man)
    file(MAKE_DIRECTORY ${qx_man_dir})
    set(qx_pages)
    # qx_man_page(TARGET NAME [ARGS...]): TARGET's page, NAME its one-line
    # description, ARGS more -D settings of man/make_page.cmake.
    function(qx_man_page target name)
      set(page ${qx_man_dir}/${target}.1)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DHELP2MAN=${QX_HELP2MAN} -DNAME=${name}
                -DINCLUDE=${PROJECT_SOURCE_DIR}/man/${target}.h2m -DOUTPUT=${page} ${ARGN}
                -P ${PROJECT_SOURCE_DIR}/man/make_page.cmake
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/man/make_page.cmake ${PROJECT_SOURCE_DIR}/man/${target}.h2m
        COMMENT "Writing the manual page of ${target}"
        VERBATIM)
      set(qx_pages ${qx_pages} ${page} PARENT_SCOPE)
    endfunction()
    qx_man_page(qxserial "control a camera on a serial port through the QxSerialCtrl library" -DCOMMANDS=ON)
    if(TARGET qxserial-sim)
      qx_man_page(qxserial-sim "a virtual camera on a pseudo-terminal" -DVERSION=${PROJECT_VERSION})
    endif()
    add_custom_target(qx_man_pages ALL DEPENDS ${qx_pages})
    install(FILES ${qx_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

# ---- Packages (cpack in the build directory, or scripts/release).
set(CPACK_PACKAGE_NAME qxserialctrl)
set(CPACK_PACKAGE_VENDOR QxSerialCtrl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control an industrial camera over a serial port")
set(CPACK_PACKAGE_CONTACT ${QX_PACKAGE_CONTACT})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# Binaries are packaged stripped: the debug information is most of their
# size, and users of a release debug with a build of their own.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(qx_package_system win64)
  else()
    set(qx_package_system win32)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  set(qx_package_system linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_GENERATOR TGZ)
  find_program(QX_DPKG_DEB dpkg-deb)
  if(QX_DPKG_DEB)
    list(APPEND CPACK_GENERATOR DEB)
  endif()
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${qx_package_system})

# The archives hold every component in one tree; the Debian packages are one
# per component.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# Dependencies on the system's libraries come from dpkg-shlibdeps; each
# package that needs the library depends on the runtime package of the same
# version; the runtime package tells dpkg-shlibdeps of other packages which
# version of it they need (a shlibs file) and runs ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqxserialctrl${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Control an industrial camera over a serial port\n The QxSerialCtrl shared library: probe a port and identify the camera, open it through handles, read and write its keys, raw transactions, the baud switch, and a callback when the camera is lost. Local ports, ser2net and terminal servers (tcp://, rfc2217://), and a virtual camera (sim:).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libqxserialctrl-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Control an industrial camera over a serial port - development files\n The header QxSerialCtrl.h, the CMake package (find_package(QxSerialCtrl 1)) and the pkg-config file of the QxSerialCtrl library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qxserial-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Control an industrial camera over a serial port - command-line tools\n qxserial lists serial ports, finds cameras, reads and writes their keys and watches for losses; qxserial-sim puts a virtual camera on a pseudo-terminal.")

# The tools link the library of the runtime package, which dpkg-shlibdeps
# finds in that package's staging tree.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/ReleaseCPackConfig.cmake)
# The companion library sits in its own folder of the build.
set(CPACK_QX_LIBRARY_DIR ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/find)
include(CPack)
