# Reads cmake/exports.txt, the one list of the functions QxSerialCtrl
# exports: qx_read_export_list(NAMES BYTES) sets the two lists, the names and
# the bytes of their arguments on 32-bit Windows, in the same order. Editing
# the list re-runs CMake.
function(qx_read_export_list names_var bytes_var)
  qx_read_export_file(${PROJECT_SOURCE_DIR}/cmake/exports.txt names bytes)
  set(${names_var} ${names} PARENT_SCOPE)
  set(${bytes_var} ${bytes} PARENT_SCOPE)
endfunction()

# The same for another library's list in the same form.
function(qx_read_export_file list_file names_var bytes_var)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} rows REGEX "^[A-Za-z_]")
  set(names "")
  set(bytes "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)$")
      message(FATAL_ERROR "${list_file}: not a NAME BYTES line: ${row}")
    endif()
    list(APPEND names ${CMAKE_MATCH_1})
    list(APPEND bytes ${CMAKE_MATCH_2})
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${bytes_var} ${bytes} PARENT_SCOPE)
endfunction()
