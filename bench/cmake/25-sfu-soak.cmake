# A thousand viewer joins and leaves against the real sidecar with a publisher at a real rate:
# descriptors, threads and resident memory before and after, and every line in the protocol.
if(TARGET tellvane-sfu AND TARGET tv_sfu_rtc_core AND TARGET tv_testsupport)
  add_executable(tv_bench_sfu_soak ${CMAKE_CURRENT_LIST_DIR}/../sfu_soak.cpp)
  target_link_libraries(tv_bench_sfu_soak PRIVATE tv_sfu_rtc_core tv_testsupport nlohmann_json::nlohmann_json)
  target_compile_definitions(tv_bench_sfu_soak PRIVATE
    TV_SFU_BINARY="$<TARGET_FILE:tellvane-sfu>"
    TV_RTC_FIXTURES="${CMAKE_SOURCE_DIR}/tellvane-sfu/tests/rtc_fixtures")
  add_dependencies(tv_bench_sfu_soak tellvane-sfu)
endif()
