# Forwarding through the real sidecar binary: a synthetic publisher and 1, 4, 16, 64 viewers on
# our transport; packets per CPU-second, CPU per viewer, added latency p50/p99.
if(TARGET tellvane-sfu AND TARGET tv_sfu_rtc_core AND TARGET tv_testsupport)
  add_executable(tv_bench_sfu_forward ${CMAKE_CURRENT_LIST_DIR}/../sfu_forward.cpp)
  target_link_libraries(tv_bench_sfu_forward PRIVATE tv_sfu_rtc_core tv_testsupport nlohmann_json::nlohmann_json)
  target_compile_definitions(tv_bench_sfu_forward PRIVATE
    TV_SFU_BINARY="$<TARGET_FILE:tellvane-sfu>"
    TV_RTC_FIXTURES="${CMAKE_SOURCE_DIR}/tellvane-sfu/tests/rtc_fixtures")
  add_dependencies(tv_bench_sfu_forward tellvane-sfu)
endif()
