# The updater: update state and status, feed, signed download, attempt record, checker, install.
set(TV_UPDATE_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
pkg_check_modules(TV_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TV_CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(tv_update STATIC
  ${TV_UPDATE_SRC}/update.cpp
  ${TV_UPDATE_SRC}/update/attempt.cpp
  ${TV_UPDATE_SRC}/update/facility.cpp
  ${TV_UPDATE_SRC}/update/feed.cpp
  ${TV_UPDATE_SRC}/update/http.cpp
  ${TV_UPDATE_SRC}/update/minisign.cpp
  ${TV_UPDATE_SRC}/update/version_order.cpp)
target_include_directories(tv_update PUBLIC ${TV_UPDATE_SRC})
target_link_libraries(tv_update PUBLIC tv_foundation tv_log tv_util nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::TV_SODIUM PkgConfig::TV_CURL Threads::Threads)

if(TV_BUILD_TESTS)
  set(TV_UPDATE_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests)
  file(GLOB TV_UPDATE_TEST_SRC CONFIGURE_DEPENDS ${TV_UPDATE_TESTS}/update_*_test.cpp)
  if(TV_UPDATE_TEST_SRC)
    add_executable(tv_update_tests ${TV_UPDATE_TEST_SRC} ${TV_UPDATE_TESTS}/update_fixtures/fixtures.cpp)
    target_include_directories(tv_update_tests PRIVATE ${TV_UPDATE_TESTS})
    target_link_libraries(tv_update_tests PRIVATE tv_update tv_testsupport GTest::gtest_main)
    target_compile_definitions(tv_update_tests PRIVATE
      TV_UPDATE_FIXTURES="${TV_UPDATE_TESTS}/update_fixtures"
      TV_UPDATE_EXIT_HELPER="$<TARGET_FILE:tv_update_exit_helper>")
    add_executable(tv_update_exit_helper ${TV_UPDATE_TESTS}/update_fixtures/exit_helper.cpp)
    target_link_libraries(tv_update_exit_helper PRIVATE tv_update)
    add_dependencies(tv_update_tests tv_update_exit_helper)
    gtest_discover_tests(tv_update_tests DISCOVERY_TIMEOUT 30)
  endif()
endif()
