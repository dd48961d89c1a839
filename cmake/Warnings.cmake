# Warnings on for every target of the project; with QX_WERROR (CI turns it
# on) every warning of those targets is an error.
option(QX_WERROR "Treat the warnings of the project's targets as errors" OFF)

function(qx_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(QX_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Wno-format-nonliteral)
    if(QX_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    # g++ 12's flow analysis misreads its own <regex> and <functional> once
    # ASan's instrumentation is in (maybe-uninitialized inside
    # std::function): that warning stays on in every other build.
    if(QX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
