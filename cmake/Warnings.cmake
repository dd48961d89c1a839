# Warnings on for every target of the project.
function(qx_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral)
  endif()
endfunction()
