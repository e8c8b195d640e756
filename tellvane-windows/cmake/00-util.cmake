# util/: results, strict JSON reading, UTF-8 repair. Uses nothing else of the host.
set(TV_HOST_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
set(TV_HOST_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests)

add_library(tv_util STATIC ${TV_HOST_SRC}/util/json_strict.cpp ${TV_HOST_SRC}/util/utf8.cpp)
target_include_directories(tv_util PUBLIC ${TV_HOST_SRC})
target_link_libraries(tv_util PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

if(TV_BUILD_TESTS)
  # Shared helpers of the host's tests (tests/support) next to the helpers of both programs.
  add_library(tv_host_testsupport INTERFACE)
  target_include_directories(tv_host_testsupport INTERFACE ${TV_HOST_TESTS})
  target_link_libraries(tv_host_testsupport INTERFACE tv_testsupport)

  add_executable(tv_util_tests ${TV_HOST_TESTS}/util/util_test.cpp)
  target_link_libraries(tv_util_tests PRIVATE tv_util GTest::gtest_main)
  gtest_discover_tests(tv_util_tests DISCOVERY_TIMEOUT 30)
endif()
