# Sanitizer builds (clang-16, see CMakePresets.json). TV_SANITIZE applies to every target;
# TV_FUZZ adds libFuzzer's coverage instrumentation and the fuzz targets in fuzz/.
set(TV_SANITIZE "" CACHE STRING "Sanitizers for every target: address;undefined or thread")
option(TV_FUZZ "Build the libFuzzer targets (clang with TV_SANITIZE=address;undefined)" OFF)

if(TV_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TV_SANITIZE needs clang (cmake --preset asan or --preset tsan)")
  endif()
  list(JOIN TV_SANITIZE "," tv_san)
  add_compile_options(-fsanitize=${tv_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${tv_san})
endif()
if(TV_FUZZ)
  if(NOT "address" IN_LIST TV_SANITIZE)
    message(FATAL_ERROR "TV_FUZZ needs TV_SANITIZE to hold address")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
