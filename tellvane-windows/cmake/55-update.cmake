# update/: the updater: update state and status, feed, signed download, attempt record,
# background checker, install on request.
pkg_check_modules(TV_SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(tv_update STATIC
  ${TV_HOST_SRC}/update/attempt.cpp
  ${TV_HOST_SRC}/update/facility.cpp
  ${TV_HOST_SRC}/update/feed.cpp
  ${TV_HOST_SRC}/update/minisign.cpp
  ${TV_HOST_SRC}/update/update.cpp
  ${TV_HOST_SRC}/update/version_order.cpp)
target_link_libraries(tv_update PUBLIC tv_shell tv_platform tv_util nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::TV_SODIUM Threads::Threads)

if(TV_BUILD_TESTS)
  set(TV_UPDATE_TESTS ${TV_HOST_TESTS}/update)
  file(GLOB TV_UPDATE_TEST_SRC CONFIGURE_DEPENDS ${TV_UPDATE_TESTS}/update_*_test.cpp)
  add_executable(tv_update_tests ${TV_UPDATE_TEST_SRC} ${TV_UPDATE_TESTS}/update_fixtures/fixtures.cpp)
  target_include_directories(tv_update_tests PRIVATE ${TV_UPDATE_TESTS})
  target_link_libraries(tv_update_tests PRIVATE tv_update tv_host_testsupport GTest::gtest_main)
  target_compile_definitions(tv_update_tests PRIVATE
    TV_UPDATE_FIXTURES="${TV_UPDATE_TESTS}/update_fixtures"
    TV_UPDATE_EXIT_HELPER="$<TARGET_FILE:tv_update_exit_helper>")
  add_executable(tv_update_exit_helper ${TV_UPDATE_TESTS}/update_fixtures/exit_helper.cpp)
  target_link_libraries(tv_update_exit_helper PRIVATE tv_update)
  add_dependencies(tv_update_tests tv_update_exit_helper)
  gtest_discover_tests(tv_update_tests DISCOVERY_TIMEOUT 30)
endif()
