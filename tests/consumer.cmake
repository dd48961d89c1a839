# On Windows: a C program linked as a mingw user links it, with
# -lQxSerialCtrl, which finds libQxSerialCtrl.dll.a; it runs against the
# in-process virtual camera with the DLL beside it (scripts/test-windows runs
# it under Wine). The native consumers (find_package, pkg-config,
# add_subdirectory) are built by scripts/test.d/50-consumers.
if(WIN32)
  add_executable(consumer_mingw consumer/main.c)
  target_include_directories(consumer_mingw PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_directories(consumer_mingw PRIVATE $<TARGET_LINKER_FILE_DIR:QxSerialCtrl>)
  target_link_libraries(consumer_mingw PRIVATE -lQxSerialCtrl)
  add_dependencies(consumer_mingw QxSerialCtrl)
  qx_warnings(consumer_mingw)
  add_custom_command(TARGET consumer_mingw POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:consumer_mingw>
    VERBATIM)
  add_test(NAME consumer_mingw COMMAND consumer_mingw "sim:consumer_mingw?serial=MW1")
  set_tests_properties(consumer_mingw PROPERTIES LABELS abi TIMEOUT 120)
endif()
