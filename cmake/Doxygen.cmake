# Writes the reference pages (cmake/Release.cmake, with QX_DOCS): doxygen on
# docs/Doxyfile, run from the source tree as the Doxyfile expects, with the
# output in OUTPUT (OUTPUT/html) and the version given:
#   cmake -DDOXYGEN=path -DSOURCE=dir -DOUTPUT=dir -DVERSION=x.y.z -P Doxygen.cmake
# Any warning fails, as docs/Doxyfile says (WARN_AS_ERROR).
foreach(var DOXYGEN SOURCE OUTPUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "Doxygen.cmake: ${var} not given")
  endif()
endforeach()
file(REMOVE_RECURSE ${OUTPUT}/html)
file(MAKE_DIRECTORY ${OUTPUT})
file(READ ${SOURCE}/docs/Doxyfile settings)
# Later settings take the place of earlier ones; the pages of a package need
# no XML.
string(APPEND settings "\nOUTPUT_DIRECTORY = ${OUTPUT}\nPROJECT_NUMBER = ${VERSION}\nGENERATE_XML = NO\n")
file(WRITE ${OUTPUT}/Doxyfile "${settings}")
execute_process(COMMAND ${DOXYGEN} ${OUTPUT}/Doxyfile WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${OUTPUT}/html/index.html)
  message(FATAL_ERROR "doxygen failed (${rc}) on ${OUTPUT}/Doxyfile")
endif()
