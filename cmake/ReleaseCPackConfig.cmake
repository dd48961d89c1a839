# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
# dpkg-shlibdeps, asked what the tools need, meets libQxSerialCtrl.so.1 and
# libQxSerialFind.so.1, which no installed package holds yet: it is told
# where they were built. The packages that link them depend on their
# packages of their own version anyway (component dependencies).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_QX_LIBRARY_DIR})
  # Each package's synopsis is the first line of its component's
  # description: CPack puts the project's summary before the description
  # unless the summary is its own default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
