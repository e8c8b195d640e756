# app/: the program `tellvane_windows`: main, the setup seam where each subsystem registers
# itself, and the command table.
add_library(tv_app STATIC
  ${TV_HOST_SRC}/app/commands.cpp
  ${TV_HOST_SRC}/app/services.cpp)
target_link_libraries(tv_app PUBLIC tv_webview tv_voice tv_audio tv_sfu_bridge tv_update tv_assets tv_shell
  tv_platform tv_util)
target_compile_definitions(tv_app PRIVATE TV_TEST_HOOKS=$<BOOL:${TV_TEST_BUILD}>)

add_executable(tellvane_windows ${TV_HOST_SRC}/app/main.cpp)
target_link_libraries(tellvane_windows PRIVATE tv_app tv_assets_embedded)
set_target_properties(tellvane_windows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)
add_dependencies(tellvane_windows tv_sfu_beside_host)

if(TV_BUILD_TESTS)
  add_executable(tv_commands_tests ${TV_HOST_TESTS}/app/shell_commands_test.cpp)
  target_link_libraries(tv_commands_tests PRIVATE tv_app tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_commands_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # Start-up of the real program under a private Xvfb with real Chromium.
  add_executable(tv_shell_startup_tests ${TV_HOST_TESTS}/app/shell_startup_test.cpp)
  target_link_libraries(tv_shell_startup_tests PRIVATE tv_host_testsupport nlohmann_json::nlohmann_json
    GTest::gtest_main)
  target_compile_definitions(tv_shell_startup_tests PRIVATE TV_HOST_BINARY="$<TARGET_FILE:tellvane_windows>")
  add_dependencies(tv_shell_startup_tests tellvane_windows)
  gtest_discover_tests(tv_shell_startup_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
