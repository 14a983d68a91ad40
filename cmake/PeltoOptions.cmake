# Warnings and sanitizers for every target of the project, through one interface target.
add_library(pelto_options INTERFACE)
target_compile_options(pelto_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(PELTO_SANITIZE)
  target_compile_options(pelto_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pelto_options INTERFACE -fsanitize=address,undefined)
endif()
if(PELTO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
  endif()
  # Coverage for libFuzzer in every library the targets link; the targets add the
  # fuzzer's main themselves.
  target_compile_options(pelto_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(DEFINED ENV{CI})
  target_compile_options(pelto_options INTERFACE -Werror)
endif()
