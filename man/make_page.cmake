# Writes the manual page of a program from its own --help with help2man, so
# that the page says what the program says:
#   cmake -DPROGRAM=path -DHELP2MAN=path -DNAME="what it is" -DINCLUDE=file.h2m
#         -DOUTPUT=page.1 [-DVERSION=x.y.z] [-DCOMMANDS=ON] -P make_page.cmake
# VERSION is given for a program without --version. With COMMANDS, a
# COMMANDS section holds each command of the program's command list with the
# synopsis and description of its own --help.
foreach(var PROGRAM HELP2MAN NAME INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_page.cmake: ${var} not given")
  endif()
endforeach()

# Text as roff: a backslash is printed with \e, a hyphen as \-, and a line
# must not start with a control character.
function(qx_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(program_name ${PROGRAM} NAME)
set(includes --include=${INCLUDE})
if(COMMANDS)
  execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
  endif()
  # The command list: the indented lines under "Commands:".
  string(REGEX MATCH "\nCommands:\n(([ ]+[^\n]*\n)+)" _ "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "\n${CMAKE_MATCH_1}")
  if(NOT names)
    message(FATAL_ERROR "${PROGRAM} --help lists no commands")
  endif()
  set(section "[COMMANDS]\nEach command also takes the options above; \\fB${program_name} COMMAND \\-\\-help\\fR shows its help.\n")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    execute_process(COMMAND ${PROGRAM} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${name} --help failed (${rc})")
    endif()
    # Its own help starts with its usage line and a description; the
    # paragraphs all commands share (ports, options, exit status) follow.
    if(NOT text MATCHES "^Usage: ${program_name} ${name}([^\n]*)\n\n(.*)$")
      continue()  # help prints the program's own help
    endif()
    string(STRIP "${CMAKE_MATCH_1}" synopsis)
    string(REGEX REPLACE "\n\n(PORT is |Options:|Exit status:).*" "" description "${CMAKE_MATCH_2}")
    string(STRIP "${description}" description)
    qx_roff(synopsis "${synopsis}")
    qx_roff(description "${description}")
    string(APPEND section ".TP\n\\fB${name}\\fR ${synopsis}\n${description}\n")
  endforeach()
  set(commands_file ${OUTPUT}.commands.h2m)
  file(WRITE ${commands_file} "${section}")
  list(APPEND includes --include=${commands_file})
endif()

set(version_args)
if(VERSION)
  set(version_args --version-string=${VERSION})
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name=${NAME} ${includes} ${version_args} --output=${OUTPUT}
          ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (${rc})")
endif()
