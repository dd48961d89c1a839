# The check of the reference pages, on pages doxygen writes from the tree and
# from copies with one comment, export or link taken away; the check of the
# links between the Markdown pages (README, CONTRIBUTING, docs/), on the tree
# and on copies with one link or page broken; the main page's program
# that lists ports and scans for cameras, compiled as strict C and run
# against virtual cameras (not in the sanitizer builds: a plain compiler
# call cannot link their libraries).
find_program(QX_DOXYGEN doxygen)
find_package(Python3 COMPONENTS Interpreter)
if(QX_DOXYGEN AND Python3_Interpreter_FOUND AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(qx_docs_libraries "")
  if(NOT QX_SANITIZE AND TARGET QxSerialFind)
    set(qx_docs_libraries $<TARGET_FILE:QxSerialFind> $<TARGET_FILE:QxSerialCtrl>)
  endif()
  add_test(NAME docs_pages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/docs_pages_test.py ${PROJECT_SOURCE_DIR}
      ${QX_DOXYGEN} ${CMAKE_C_COMPILER} ${qx_docs_libraries})
  set_tests_properties(docs_pages PROPERTIES LABELS docs TIMEOUT 600 ENVIRONMENT "${QX_TEST_ENVIRONMENT}")
endif()
