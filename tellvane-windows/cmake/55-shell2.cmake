# Shell II: session token store on the Secret Service, and its tests.
set(TV_SHELL2_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
set(TV_SHELL2_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests)
pkg_check_modules(TV_SECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(tv_session STATIC
  ${TV_SHELL2_SRC}/platform/linux/secret_entry.cpp
  ${TV_SHELL2_SRC}/platform/linux/secret_store.cpp
  ${TV_SHELL2_SRC}/session.cpp)
target_include_directories(tv_session PUBLIC ${TV_SHELL2_SRC})
target_link_libraries(tv_session PUBLIC tv_foundation tv_log tv_util nlohmann_json::nlohmann_json
  PkgConfig::TV_SECRET)
target_link_libraries(tv_commands PUBLIC tv_session)

if(TV_BUILD_TESTS)
  add_executable(tv_session_tests ${TV_SHELL2_TESTS}/session_store_test.cpp)
  target_link_libraries(tv_session_tests PRIVATE tv_session tv_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_session_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# ---- Tray, main window rules, quit handshake ----
pkg_check_modules(TV_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(TV_X11 REQUIRED IMPORTED_TARGET x11)
add_library(tv_tray STATIC ${TV_SHELL2_SRC}/tray.cpp ${TV_SHELL2_SRC}/platform/linux/sni.cpp
  ${TV_SHELL2_SRC}/platform/linux/x11_window.cpp ${TV_SHELL2_SRC}/platform/linux/notify.cpp)
target_include_directories(tv_tray PUBLIC ${TV_SHELL2_SRC})
target_link_libraries(tv_tray PUBLIC tv_shell tv_log PkgConfig::TV_GIO PkgConfig::TV_X11)
target_link_libraries(tv_commands PUBLIC tv_tray)

if(TV_BUILD_TESTS)
  add_executable(tv_tray_tests ${TV_SHELL2_TESTS}/tray_rules_test.cpp ${TV_SHELL2_TESTS}/tray_sni_test.cpp
    ${TV_SHELL2_TESTS}/tray_notify_test.cpp)
  target_link_libraries(tv_tray_tests PRIVATE tv_tray tv_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_tray_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

if(TV_BUILD_TESTS)
  # Real Chromium under a private Xvfb with openbox.
  add_executable(tv_window_tests ${TV_SHELL2_TESTS}/window_x11_test.cpp)
  target_link_libraries(tv_window_tests PRIVATE tv_webview tv_commands tv_tray tv_assets_fixture tv_testsupport
    GTest::gtest_main)
  gtest_discover_tests(tv_window_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# ---- Deep links and the single instance ----
add_library(tv_instance STATIC ${TV_SHELL2_SRC}/shell/deep_link.cpp ${TV_SHELL2_SRC}/shell/single_instance.cpp)
target_include_directories(tv_instance PUBLIC ${TV_SHELL2_SRC})
target_link_libraries(tv_instance PUBLIC tv_shell tv_log nlohmann_json::nlohmann_json)
target_link_libraries(tv_commands PUBLIC tv_instance)

if(TV_BUILD_TESTS)
  add_executable(tv_instance_tests ${TV_SHELL2_TESTS}/deeplink_url_test.cpp)
  target_link_libraries(tv_instance_tests PRIVATE tv_instance tv_testsupport nlohmann_json::nlohmann_json
    GTest::gtest_main)
  gtest_discover_tests(tv_instance_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

if(TV_BUILD_TESTS)
  add_executable(tv_instance_helper ${TV_SHELL2_TESTS}/instance_helper.cpp)
  target_link_libraries(tv_instance_helper PRIVATE tv_commands tv_tray tv_instance)
  add_executable(tv_instance_process_tests ${TV_SHELL2_TESTS}/instance_process_test.cpp)
  target_link_libraries(tv_instance_process_tests PRIVATE tv_instance tv_testsupport GTest::gtest_main)
  add_dependencies(tv_instance_process_tests tv_instance_helper)
  target_compile_definitions(tv_instance_process_tests PRIVATE
    TV_INSTANCE_HELPER="$<TARGET_FILE:tv_instance_helper>")
  gtest_discover_tests(tv_instance_process_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

if(TV_BUILD_TESTS)
  add_executable(tv_channel_switch_helper ${TV_SHELL2_TESTS}/channel_switch_helper.cpp)
  target_link_libraries(tv_channel_switch_helper PRIVATE tv_commands tv_instance)
  add_executable(tv_channel_switch_tests ${TV_SHELL2_TESTS}/channel_switch_test.cpp)
  target_link_libraries(tv_channel_switch_tests PRIVATE tv_testsupport GTest::gtest_main)
  add_dependencies(tv_channel_switch_tests tv_channel_switch_helper)
  target_compile_definitions(tv_channel_switch_tests PRIVATE
    TV_SWITCH_HELPER="$<TARGET_FILE:tv_channel_switch_helper>")
  gtest_discover_tests(tv_channel_switch_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# ---- Problem report ----
# The origins report addresses must be on (https only).
set(TV_REPORT_ORIGINS "https://api.tellvane.app;https://api.staging.tellvane.app" CACHE STRING
  "Origins the host posts problem reports to")
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
add_library(tv_report STATIC ${TV_SHELL2_SRC}/report.cpp)
target_include_directories(tv_report PUBLIC ${TV_SHELL2_SRC})
target_link_libraries(tv_report PUBLIC tv_util nlohmann_json::nlohmann_json CURL::libcurl ZLIB::ZLIB OpenSSL::Crypto)
string(REPLACE ";" "," TV_REPORT_ORIGINS_LIST "${TV_REPORT_ORIGINS}")
target_link_libraries(tv_commands PUBLIC tv_report)
target_compile_definitions(tv_commands PRIVATE TV_REPORT_ORIGINS_INIT="${TV_REPORT_ORIGINS_LIST}")

if(TV_BUILD_TESTS)
  add_executable(tv_report_tests ${TV_SHELL2_TESTS}/report_test.cpp)
  target_link_libraries(tv_report_tests PRIVATE tv_report tv_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_report_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
