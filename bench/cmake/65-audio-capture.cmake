# The application mixer's tick with 1 and 16 sources (CPU time per 5 ms tick).
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET tv_audio)
  add_executable(tv_bench_audio_mix ${CMAKE_CURRENT_LIST_DIR}/../audio_mix.cpp)
  target_link_libraries(tv_bench_audio_mix PRIVATE tv_audio benchmark::benchmark)
endif()
