# What the release packages carry beside the library: the export check's own
# table, the manual pages, the bash completion, and the reference pages'
# Doxyfile as the README runs it.
if(NOT WIN32)
  # tests/check_exports.sh judges small libraries of every broken form.
  add_test(NAME exports_check_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports_test.sh ${CMAKE_C_COMPILER})
  set_tests_properties(exports_check_test PROPERTIES LABELS unit TIMEOUT 120)

  if(TARGET qxserial)
    add_test(NAME completion_test
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/completion_test.sh $<TARGET_FILE:qxserial>
              ${PROJECT_SOURCE_DIR}/completions/qxserial)
    set_tests_properties(completion_test PROPERTIES LABELS cli TIMEOUT 120 SKIP_RETURN_CODE 77
      ENVIRONMENT "${QX_TEST_ENVIRONMENT}")
  endif()
endif()

# The pages are written at build time where help2man is installed
# (cmake/Release.cmake).
if(TARGET qx_man_pages)
  add_test(NAME man_page_qxserial_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.sh ${PROJECT_BINARY_DIR}/man/qxserial.1
            $<TARGET_FILE:qxserial> ${PROJECT_VERSION} commands)
  set_tests_properties(man_page_qxserial_test PROPERTIES LABELS cli TIMEOUT 60 SKIP_RETURN_CODE 77
    ENVIRONMENT "${QX_TEST_ENVIRONMENT}")
  if(TARGET qxserial-sim)
    add_test(NAME man_page_qxserial_sim_test
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man_page_test.sh ${PROJECT_BINARY_DIR}/man/qxserial-sim.1
              $<TARGET_FILE:qxserial-sim> ${PROJECT_VERSION})
    set_tests_properties(man_page_qxserial_sim_test PROPERTIES LABELS cli TIMEOUT 60 SKIP_RETURN_CODE 77)
  endif()
endif()

# The README's `doxygen docs/Doxyfile` works in a fresh clone, where no
# build folder exists yet.
find_program(QX_DOXYGEN doxygen)
if(QX_DOXYGEN AND NOT WIN32)
  add_test(NAME doxyfile_fresh_clone_test
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/doxyfile_test.sh ${PROJECT_SOURCE_DIR} ${QX_DOXYGEN}
            ${CMAKE_CURRENT_BINARY_DIR}/doxyfile-fresh-clone)
  set_tests_properties(doxyfile_fresh_clone_test PROPERTIES LABELS docs TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
