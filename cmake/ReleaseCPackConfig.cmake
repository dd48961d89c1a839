# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
# dpkg-shlibdeps, asked what the tools need, meets libQxSerialCtrl.so.1 and
# libQxSerialFind.so.1, which no installed package holds yet: it is told
# where they were built. The tools package depends on the runtime package
# of its own version anyway (component dependencies).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_QX_LIBRARY_DIR})
endif()
