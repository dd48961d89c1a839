# QxSerialFind, the companion library: its C interface on the real parts
# (a fake /dev and sysfs of pseudo-terminals, virtual cameras on
# pseudo-terminals), the virtual cameras and open ports it shares with
# QxSerialCtrl, its header as strict C, and its export table.
foreach(std 90 99 11)
  add_library(qx_find_header_c${std} OBJECT find_header_c.c)
  set_target_properties(qx_find_header_c${std} PROPERTIES C_STANDARD ${std} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(qx_find_header_c${std} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/find/include)
  qx_warnings(qx_find_header_c${std})
  if(NOT MSVC)
    target_compile_options(qx_find_header_c${std} PRIVATE -pedantic -Werror)
  endif()
endforeach()

if(NOT WIN32)
  add_executable(find_test find_test.cpp)
  target_link_libraries(find_test PRIVATE QxSerialFind QxSerialCtrl GTest::gtest_main Threads::Threads)
  target_include_directories(find_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(TARGET qxserial-sim)
    target_compile_definitions(find_test PRIVATE QX_SIM_PROGRAM="$<TARGET_FILE:qxserial-sim>")
    add_dependencies(find_test qxserial-sim)
  endif()
  qx_warnings(find_test)
  include(GoogleTest)
  gtest_discover_tests(find_test
    TEST_PREFIX "find."
    PROPERTIES LABELS find TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(find_test)

  # One set of virtual cameras and open ports for both libraries.
  add_executable(find_shared_state_test find_shared_state_test.cpp)
  target_link_libraries(find_shared_state_test PRIVATE QxSerialFind QxSerialCtrl GTest::gtest_main)
  qx_warnings(find_shared_state_test)
  gtest_discover_tests(find_shared_state_test
    TEST_PREFIX "find_shared_state."
    PROPERTIES LABELS find TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
  qx_discovered_test_environment(find_shared_state_test)

  add_test(NAME find_exports COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:QxSerialFind>
    ${PROJECT_SOURCE_DIR}/find/exports.txt)
  set_tests_properties(find_exports PROPERTIES LABELS "find;abi")
endif()

if(WIN32)
  # What the Windows listing reads from a device instance id, and the
  # library's calls under Wine (listing, checks, a scan of virtual cameras).
  add_executable(find_win32_test find_win32_test.cpp)
  target_link_libraries(find_win32_test PRIVATE qxfind_static GTest::gtest_main)
  qx_warnings(find_win32_test)
  add_custom_command(TARGET find_win32_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE_DIR:find_win32_test>
    VERBATIM)
  add_test(NAME find_win32_test COMMAND find_win32_test)
  set_tests_properties(find_win32_test PROPERTIES LABELS "find;win32" TIMEOUT 120)

  # One set of virtual cameras and open ports for both DLLs, under Wine.
  add_executable(find_shared_state_test find_shared_state_test.cpp)
  target_link_libraries(find_shared_state_test PRIVATE QxSerialFind QxSerialCtrl GTest::gtest_main)
  qx_warnings(find_shared_state_test)
  add_custom_command(TARGET find_shared_state_test POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QxSerialCtrl> $<TARGET_FILE:QxSerialFind>
            $<TARGET_FILE_DIR:find_shared_state_test>
    VERBATIM)
  add_test(NAME find_shared_state_test COMMAND find_shared_state_test)
  set_tests_properties(find_shared_state_test PROPERTIES LABELS "find;win32" TIMEOUT 120)
endif()
