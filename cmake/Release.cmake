# What the release packages hold beyond the library and its development
# files: the documents, the reference pages, the manual pages and the bash
# completion of the programs; and the packages themselves (CPack). Included
# by the top-level CMakeLists.txt after the programs are defined.
# scripts/release builds every package of a release.
#
# Install components, which the Debian packages follow:
#   runtime      the shared library (SONAME file and its link), the documents
#                (libqxserialctrl1)
#   find         the companion library QxSerialFind, which has a SONAME of its
#                own (libqxserialfind1)
#   development  both headers, the unversioned links, the CMake package and
#                the pkg-config files (libqxserialctrl-dev)
#   tools        qxserial, qxserial-sim, their manual pages and the
#                completion (qxserial-tools)
#   doc          the reference pages made by doxygen from the headers
#                (qxserialctrl-doc), with QX_DOCS
# With QX_SYSTEM_INSTALL (cmake/Packaging.cmake; the Debian packages) each
# package also gets its copyright file and changelog (cmake/Debian.cmake).
include(GNUInstallDirs)

set(QX_MAN_PAGES AUTO CACHE STRING "Write the programs' manual pages with help2man: AUTO (when it is installed), ON, OFF")
set_property(CACHE QX_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
set(QX_PACKAGE_CONTACT "QxSerialCtrl maintainers <maintainers@qxserialctrl.invalid>"
    CACHE STRING "The maintainer named in the Debian packages")
set(QX_DOCS OFF CACHE STRING "Write the reference pages with doxygen and install them: OFF, ON, AUTO (when it is installed)")
set_property(CACHE QX_DOCS PROPERTY STRINGS AUTO ON OFF)

# The Debian packages, by component.
set(qx_deb_runtime libqxserialctrl${PROJECT_VERSION_MAJOR})
get_target_property(qx_find_soversion QxSerialFind SOVERSION)
set(qx_deb_find libqxserialfind${qx_find_soversion})
set(qx_deb_development libqxserialctrl-dev)
set(qx_deb_tools qxserial-tools)
set(qx_deb_doc qxserialctrl-doc)

# The documents: under share/doc/qxserialctrl on Linux, beside bin/ and
# lib/ at the top of the Windows archive.
if(WIN32)
  set(qx_doc_dir .)
else()
  set(qx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/qxserialctrl)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${qx_doc_dir} COMPONENT runtime)
# The pages the README links (docs/cli.md ...), where its links lead.
file(GLOB qx_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
list(FILTER qx_doc_pages EXCLUDE REGEX "/mainpage\\.md$")  # the reference's own start page
install(FILES ${qx_doc_pages} ${PROJECT_SOURCE_DIR}/docs/profile-example.json DESTINATION ${qx_doc_dir}/docs
  COMPONENT runtime)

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
    # Installed compressed, as man reads them (gzip -9n: the same bytes
    # from the same page).
    find_program(QX_GZIP gzip REQUIRED)
    set(qx_compressed)
    foreach(page IN LISTS qx_pages)
      add_custom_command(OUTPUT ${page}.gz
        COMMAND ${QX_GZIP} -9 -n -k -f ${page}
        DEPENDS ${page}
        COMMENT "Compressing ${page}"
        VERBATIM)
      list(APPEND qx_compressed ${page}.gz)
    endforeach()
    add_custom_target(qx_man_pages ALL DEPENDS ${qx_pages} ${qx_compressed})
    install(FILES ${qx_compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

# The reference pages: doxygen on docs/Doxyfile, written into the build
# (docs/html) and installed with the documents, for the Debian packages in
# a package of their own.
if(NOT QX_DOCS STREQUAL "OFF" AND NOT WIN32)
  find_program(QX_DOXYGEN doxygen)
  if(NOT QX_DOXYGEN AND QX_DOCS STREQUAL "ON")
    message(FATAL_ERROR "QX_DOCS=ON needs doxygen (Debian package doxygen)")
  endif()
  if(QX_DOXYGEN)
    set(qx_html ${PROJECT_BINARY_DIR}/docs/html)
    file(GLOB qx_doc_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*)
    add_custom_command(OUTPUT ${qx_html}/index.html
      COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${QX_DOXYGEN} -DSOURCE=${PROJECT_SOURCE_DIR}
              -DOUTPUT=${PROJECT_BINARY_DIR}/docs -DVERSION=${PROJECT_VERSION}
              -P ${CMAKE_CURRENT_LIST_DIR}/Doxygen.cmake
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Doxygen.cmake ${PROJECT_SOURCE_DIR}/docs/Doxyfile
              ${PROJECT_SOURCE_DIR}/docs/mainpage.md ${PROJECT_SOURCE_DIR}/include/QxSerialCtrl.h
              ${PROJECT_SOURCE_DIR}/find/include/QxSerialFind.h ${PROJECT_SOURCE_DIR}/find/include/QxSerialFindWatch.h ${qx_doc_examples}
      COMMENT "Writing the reference pages with doxygen"
      VERBATIM)
    add_custom_target(qx_docs ALL DEPENDS ${qx_html}/index.html)
    if(QX_SYSTEM_INSTALL)
      set(qx_html_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qx_deb_doc})
    else()
      set(qx_html_dir ${qx_doc_dir})
    endif()
    install(DIRECTORY ${qx_html} DESTINATION ${qx_html_dir} COMPONENT doc)
    set(qx_with_docs ON)
  endif()
endif()

# The copyright file and changelog of each Debian package.
if(QX_SYSTEM_INSTALL)
  include(${CMAKE_CURRENT_LIST_DIR}/Debian.cmake)
  set(qx_deb_components runtime find development)
  if(TARGET qxserial)
    list(APPEND qx_deb_components tools)
  endif()
  if(qx_with_docs)
    list(APPEND qx_deb_components doc)
  endif()
  qx_debian_package_files(${PROJECT_BINARY_DIR}/debian qx_copyright qx_changelog)
  foreach(component IN LISTS qx_deb_components)
    install(FILES ${qx_copyright} ${qx_changelog}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qx_deb_${component}} COMPONENT ${component})
  endforeach()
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
# package that needs a library of the project depends on its package of the
# same version; the library packages tell dpkg-shlibdeps of other packages
# which version of them they need (a shlibs file). The loader's cache is
# renewed by dpkg's ldconfig trigger (cmake/DebianPostBuild.cmake puts it
# in the place of CPack's postinst and postrm, which call ldconfig).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianPostBuild.cmake)

# Each description: the synopsis, then lines of at most 80 columns (CPack
# puts a blank before each).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qx_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Control an industrial camera over a serial port
The QxSerialCtrl shared library: probe a port and identify the camera, open
it through handles, read and write its keys, raw transactions, the baud
switch, and a callback when the camera is lost. Local ports, ser2net and
terminal servers (tcp://, rfc2217://), and a virtual camera (sim:).")

set(CPACK_DEBIAN_FIND_PACKAGE_NAME ${qx_deb_find})
set(CPACK_DEBIAN_FIND_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_FIND_DEPENDS runtime)
set(CPACK_COMPONENT_FIND_DESCRIPTION "Find serial ports and the QxSerialCtrl cameras on them
QxSerialFind, the companion library of QxSerialCtrl: lists the serial ports
of the machine with their stable names, USB identity, bus and driver, checks
a port name, and scans ports for cameras at every rate.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${qx_deb_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime find)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Development files of QxSerialCtrl and QxSerialFind
The headers QxSerialCtrl.h and QxSerialFind.h, the CMake package
(find_package(QxSerialCtrl 1), with the targets QxSerialCtrl::QxSerialCtrl
and QxSerialCtrl::QxSerialFind) and the pkg-config files of both libraries.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${qx_deb_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime find)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Command-line tools for cameras on serial ports
qxserial lists serial ports, finds cameras, reads and writes their keys and
watches for losses; qxserial-sim puts a virtual camera on a pseudo-terminal.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME ${qx_deb_doc})
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DOC_DESCRIPTION "Reference pages of QxSerialCtrl and QxSerialFind
The interfaces of both libraries as HTML pages: each function with its
parameters and every status it returns, the status table, the types and the
calls of a program.")

# The tools link the libraries of the runtime and find packages, which
# dpkg-shlibdeps finds in the folders they were built in.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/ReleaseCPackConfig.cmake)
# The companion library sits in its own folder of the build.
set(CPACK_QX_LIBRARY_DIR ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/find)
include(CPack)
