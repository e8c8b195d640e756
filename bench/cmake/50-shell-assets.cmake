# Serving the embedded web assets (the product's table: the front end's dist when it was built).
find_package(benchmark QUIET)
if(benchmark_FOUND AND TARGET tv_assets_embedded)
  add_executable(tv_bench_shell_assets ${CMAKE_CURRENT_LIST_DIR}/../shell_assets.cpp)
  target_link_libraries(tv_bench_shell_assets PRIVATE tv_assets_embedded benchmark::benchmark)
endif()
