# The core's unit tests: registry, connection, key transactions, link monitor,
# the boundary, and the checks of the public header and the export table.

# The scripted-port tests (portable: they also run under Wine), in three
# programs that ctest can run side by side.
qx_add_test(core_test registry_test.cpp connection_test.cpp api_boundary_test.cpp LABELS unit TIMEOUT 120)
qx_add_test(key_transaction_test key_transaction_test.cpp LABELS unit TIMEOUT 120)
qx_add_test(monitor_test monitor_test.cpp LABELS unit TIMEOUT 120)

# Before the first handle of the process: a program of its own, whose first
# action is to call every handle function.
qx_add_test(first_call_test first_call_test.cpp LABELS unit TIMEOUT 60)

# The public header compiles on its own as strict C89 (CMake's C standard
# 90: -std=c90, no // comment, no declaration after a statement), C99, C11
# and C++11. Only compiled, never linked: the build fails when the header
# does not.
foreach(std 90 99 11)
  add_library(qx_header_c${std} OBJECT header_c99.c)
  set_target_properties(qx_header_c${std} PROPERTIES C_STANDARD ${std} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(qx_header_c${std} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  qx_warnings(qx_header_c${std})
  if(NOT MSVC)
    target_compile_options(qx_header_c${std} PRIVATE -pedantic -Werror)
  endif()
endforeach()
add_library(qx_header_cxx OBJECT header_cxx.cpp)
set_target_properties(qx_header_cxx PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
target_include_directories(qx_header_cxx PRIVATE ${PROJECT_SOURCE_DIR}/include)
qx_warnings(qx_header_cxx)
if(NOT MSVC)
  target_compile_options(qx_header_cxx PRIVATE -pedantic -Werror)
endif()

if(NOT WIN32)
  # The shared library's dynamic symbol table holds the eleven functions and
  # nothing else.
  add_test(NAME exports_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:QxSerialCtrl>)
  set_tests_properties(exports_test PROPERTIES LABELS unit TIMEOUT 60)

  # The debug lines reach the file QXSERIAL_DEBUG_OUTPUT names at load.
  qx_add_test(debug_output_test debug_output_test.cpp LABELS unit TIMEOUT 60)
  set_tests_properties(debug_output_test PROPERTIES
    ENVIRONMENT "QXSERIAL_DEBUG_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/debug_output_test.txt")
endif()
