# shell/: our desktop application shell (records, run events, command bridge, permissions, single
# instance, deep links, log) and the host's own pieces on it: tray and window rules, problem
# report, session token store, release channel, first run, crash record, compiled-in
# configuration and version order.
find_package(Boost 1.74 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)

# Build settings of the compiled-in configuration.
set(TV_UPDATE_FEED_ORIGIN "https://releases.tellvane.quorvenhallet.com" CACHE STRING
    "Origin of the release feed (scheme and host, no trailing slash)")
set(TV_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEJCMjVEQ0QyODhEMzYzQgpSV1E3Tm8wb3pWMnlTMXl4emdTbnB1ZE5seVVrWDhBOWNDblFSRTlkdHAwU3crb0ZjTnQwZ3pERAo="
    CACHE STRING "Base64 of the minisign public-key file that release installers are signed with")
set(TV_DEV_SERVER_URL "http://localhost:5174/" CACHE STRING
    "Front-end development server (development builds only)")
# Problem reports go only to the report endpoint's origin (and to TV_REPORT_ORIGINS, if any).
# The endpoint is the front end's build setting TV_REPORT_ENDPOINT (see frontend/), else the
# front end's built-in one, so the page's address and the host's allow-list never differ.
set(TV_REPORT_ORIGINS "" CACHE STRING "Further origins the host posts problem reports to (https)")
include(${CMAKE_CURRENT_LIST_DIR}/frontend/report_origin.cmake)
tv_report_origins(TV_REPORT_ORIGINS_LIST "${TV_REPORT_ENDPOINT}" "${TV_REPORT_ORIGINS}")
message(STATUS "Problem reports admitted to: ${TV_REPORT_ORIGINS_LIST}")
configure_file(${TV_HOST_SRC}/shell/config_settings.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/config_settings.h @ONLY)

add_library(tv_shell STATIC
  ${TV_HOST_SRC}/shell/app.cpp
  ${TV_HOST_SRC}/shell/channel.cpp
  ${TV_HOST_SRC}/shell/config.cpp
  ${TV_HOST_SRC}/shell/deep_link.cpp
  ${TV_HOST_SRC}/shell/external_link.cpp
  ${TV_HOST_SRC}/shell/first_run.cpp
  ${TV_HOST_SRC}/shell/log.cpp
  ${TV_HOST_SRC}/shell/panic.cpp
  ${TV_HOST_SRC}/shell/permissions.cpp
  ${TV_HOST_SRC}/shell/report.cpp
  ${TV_HOST_SRC}/shell/session.cpp
  ${TV_HOST_SRC}/shell/single_instance.cpp
  ${TV_HOST_SRC}/shell/tray.cpp
  ${TV_HOST_SRC}/shell/version.cpp)
target_include_directories(tv_shell PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(tv_shell PUBLIC tv_platform tv_util nlohmann_json::nlohmann_json Boost::headers
  ZLIB::ZLIB OpenSSL::Crypto Threads::Threads)
target_compile_definitions(tv_shell PRIVATE TV_TEST_HOOKS=$<BOOL:${TV_TEST_BUILD}>)

if(TV_BUILD_TESTS)
  foreach(t IN ITEMS config version log panic channel first_run external_link)
    add_executable(tv_${t}_tests ${TV_HOST_TESTS}/shell/${t}_test.cpp)
    target_link_libraries(tv_${t}_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
    gtest_discover_tests(tv_${t}_tests DISCOVERY_TIMEOUT 30)
  endforeach()

  add_executable(tv_shell_tests ${TV_HOST_TESTS}/shell/shell_permissions_test.cpp
    ${TV_HOST_TESTS}/shell/shell_app_test.cpp)
  target_link_libraries(tv_shell_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  add_executable(tv_shell_restart_helper ${TV_HOST_TESTS}/shell/shell_restart_helper.cpp)
  target_link_libraries(tv_shell_restart_helper PRIVATE tv_shell)
  add_dependencies(tv_shell_tests tv_shell_restart_helper)
  target_compile_definitions(tv_shell_tests PRIVATE TV_RESTART_HELPER="$<TARGET_FILE:tv_shell_restart_helper>")
  gtest_discover_tests(tv_shell_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # Against gnome-keyring on a private D-Bus.
  add_executable(tv_session_tests ${TV_HOST_TESTS}/shell/session_store_test.cpp)
  target_link_libraries(tv_session_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_session_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  add_executable(tv_tray_tests ${TV_HOST_TESTS}/shell/tray_rules_test.cpp)
  target_link_libraries(tv_tray_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_tray_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  add_executable(tv_report_tests ${TV_HOST_TESTS}/shell/report_test.cpp)
  target_link_libraries(tv_report_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  target_compile_definitions(tv_report_tests PRIVATE TV_REPORT_ENDPOINT_IN_FORCE="${TV_REPORT_ORIGINS_LIST_ENDPOINT}")
  gtest_discover_tests(tv_report_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # Deep links, then the single instance and the channel switch with real processes.
  add_executable(tv_instance_tests ${TV_HOST_TESTS}/shell/deeplink_url_test.cpp)
  target_link_libraries(tv_instance_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_instance_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  add_executable(tv_instance_helper ${TV_HOST_TESTS}/shell/instance_helper.cpp)
  target_link_libraries(tv_instance_helper PRIVATE tv_app)
  add_executable(tv_instance_process_tests ${TV_HOST_TESTS}/shell/instance_process_test.cpp)
  target_link_libraries(tv_instance_process_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  add_dependencies(tv_instance_process_tests tv_instance_helper)
  target_compile_definitions(tv_instance_process_tests PRIVATE TV_INSTANCE_HELPER="$<TARGET_FILE:tv_instance_helper>")
  gtest_discover_tests(tv_instance_process_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  add_executable(tv_channel_switch_helper ${TV_HOST_TESTS}/shell/channel_switch_helper.cpp)
  target_link_libraries(tv_channel_switch_helper PRIVATE tv_app)
  add_executable(tv_channel_switch_tests ${TV_HOST_TESTS}/shell/channel_switch_test.cpp)
  target_link_libraries(tv_channel_switch_tests PRIVATE tv_host_testsupport GTest::gtest_main)
  add_dependencies(tv_channel_switch_tests tv_channel_switch_helper)
  target_compile_definitions(tv_channel_switch_tests PRIVATE TV_SWITCH_HELPER="$<TARGET_FILE:tv_channel_switch_helper>")
  gtest_discover_tests(tv_channel_switch_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
