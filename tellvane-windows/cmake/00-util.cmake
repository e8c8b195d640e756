# Small shared pieces of the host: result type, strict JSON reading.
add_library(tv_util STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/util/json_strict.cpp)
target_include_directories(tv_util PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../src)
target_link_libraries(tv_util PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

if(TV_BUILD_TESTS)
  add_executable(tv_util_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/util_test.cpp)
  target_link_libraries(tv_util_tests PRIVATE tv_util GTest::gtest_main)
  gtest_discover_tests(tv_util_tests DISCOVERY_TIMEOUT 30)
endif()
