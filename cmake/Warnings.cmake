# Warnings for our own targets only (third-party headers are included as system headers).
function(orlune_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wsign-conversion -Wformat=2 -Wimplicit-fallthrough
    -Wno-missing-field-initializers)
  # GCC 12 reports -Wrestrict inside std::string concatenation at -O2 (a false positive of
  # that compiler's inliner, not of our code).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(ORLUNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
