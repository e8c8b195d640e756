# Fan-out throughput: publish into 1, 16 and 64 subscribers; prints packets per second per core.
add_executable(tv_bench_sfu_fanout ${CMAKE_CURRENT_LIST_DIR}/../sfu_fanout.cpp)
target_link_libraries(tv_bench_sfu_fanout PRIVATE tv_sfu_relay)
