# Voice chain: processing time per 10 ms frame (mean, p99, max) with and without the suppressor.
add_executable(tv_bench_voice_chain ${CMAKE_CURRENT_LIST_DIR}/../voice_chain.cpp)
target_link_libraries(tv_bench_voice_chain PRIVATE tv_voice)
