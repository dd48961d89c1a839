# The files every Debian package has in /usr/share/doc/PACKAGE besides its
# contents (cmake/Release.cmake installs them into each, with
# QX_SYSTEM_INSTALL):
#   copyright     in the machine-readable format, made from LICENSE: the
#                 holder of its "Copyright" line and its text as the license;
#                 LICENSE names no years, so they are those of the releases
#                 CHANGELOG.md dates (the build's year while it dates none)
#   changelog.gz  a native package's changelog, in Debian's format: one entry
#                 for this version, dated by its heading in CHANGELOG.md
#                 ("## 1.1.0 (2026-12-24)"), or by the build's time (honouring
#                 SOURCE_DATE_EPOCH) while it has none; it points to
#                 CHANGELOG.md, which says what changed
# qx_debian_package_files(DIR COPYRIGHT_VAR CHANGELOG_VAR) writes both into
# DIR and sets the variables to their paths. Editing LICENSE or CHANGELOG.md
# runs CMake again.

# The date of RFC 5322 that Debian's changelog takes, of a day (UTC midnight).
function(qx_debian_date year month day out)
  string(REGEX REPLACE "^0" "" month "${month}")
  string(REGEX REPLACE "^0" "" day "${day}")
  # The day of the week (0 is Sunday), by Sakamoto's method.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

function(qx_debian_package_files dir copyright_var changelog_var)
  file(MAKE_DIRECTORY ${dir})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

  # copyright: LICENSE's text, each line indented by one blank and an empty
  # line written as " ."; its "Copyright" line names the holder.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX MATCH "(^|\n)Copyright \\([cC]\\) ([^\n]+)" _ "${license}")
  set(holder "${CMAKE_MATCH_2}")
  if(NOT holder)
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) HOLDER\" for the Debian copyright file")
  endif()
  string(REGEX REPLACE "^.*(^|\n)Copyright \\([cC]\\) [^\n]+\n" "" text "${license}")
  string(STRIP "${text}" text)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  string(REGEX MATCH "^[^\n]+" first_line "${license}")
  if(first_line MATCHES "^MIT License")
    set(short MIT)
  else()
    message(FATAL_ERROR "LICENSE starts with \"${first_line}\": name its license for the Debian copyright file here")
  endif()
  file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md changes)
  string(REGEX MATCHALL "\n## [0-9.]+ \\(([0-9][0-9][0-9][0-9])-[0-9][0-9]-[0-9][0-9]\\)" dated "\n${changes}")
  set(years)
  foreach(heading IN LISTS dated)
    string(REGEX MATCH "\\(([0-9]+)-" _ "${heading}")
    list(APPEND years ${CMAKE_MATCH_1})
  endforeach()
  if(NOT years)
    string(TIMESTAMP years "%Y" UTC)
  endif()
  list(SORT years COMPARE NATURAL)
  list(GET years 0 first_year)
  list(GET years -1 last_year)
  if(first_year STREQUAL last_year)
    set(span ${first_year})
  else()
    set(span ${first_year}-${last_year})
  endif()
  set(copyright ${dir}/copyright)
  file(WRITE ${copyright} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${span} ${holder}
License: ${short}
 ${text}
")

  # changelog.gz, compressed as Debian's tools do (gzip -9n).
  string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
  if(changes MATCHES "(^|\n)## ${version_pattern} \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)")
    qx_debian_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
  else()
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  set(changelog ${dir}/changelog)
  file(WRITE ${changelog} "qxserialctrl (${PROJECT_VERSION}) unstable; urgency=medium

  * QxSerialCtrl ${PROJECT_VERSION}. What changed is in
    /usr/share/doc/qxserialctrl/CHANGELOG.md (package ${qx_deb_runtime}).

 -- ${QX_PACKAGE_CONTACT}  ${date}
")
  find_program(QX_GZIP gzip REQUIRED)
  execute_process(COMMAND ${QX_GZIP} -9 -n -k -f ${changelog} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${changelog} failed (${rc})")
  endif()
  set(${copyright_var} ${copyright} PARENT_SCOPE)
  set(${changelog_var} ${changelog}.gz PARENT_SCOPE)
endfunction()
