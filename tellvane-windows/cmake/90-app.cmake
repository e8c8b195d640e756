# The host program `tellvane_windows`.
add_executable(tellvane_windows ${CMAKE_CURRENT_LIST_DIR}/../src/main.cpp)
target_link_libraries(tellvane_windows PRIVATE tv_webview tv_commands tv_assets tv_foundation)
set_target_properties(tellvane_windows PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)

if(TV_BUILD_TESTS)
  # Start-up of the real program under a private Xvfb with real Chromium.
  add_executable(tv_shell_startup_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/shell_startup_test.cpp)
  target_link_libraries(tv_shell_startup_tests PRIVATE tv_testsupport nlohmann_json::nlohmann_json
    GTest::gtest_main)
  target_compile_definitions(tv_shell_startup_tests PRIVATE
    TV_HOST_BINARY="$<TARGET_FILE:tellvane_windows>")
  add_dependencies(tv_shell_startup_tests tellvane_windows)
  gtest_discover_tests(tv_shell_startup_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
