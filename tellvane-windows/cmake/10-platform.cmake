# platform/: the operating-system layer, the only folder that knows Linux. Neutral headers in
# platform/, their Linux backings in platform/linux/: data folders, process tree and events,
# child processes with kill-on-close, the sound server, credentials, tray icon, notifications,
# the main window's X11 operations, the owner of a window, the opener of web addresses, the HTTP
# client.
pkg_check_modules(TV_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(TV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(TV_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(TV_X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(TV_XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(TV_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(CURL REQUIRED)

add_library(tv_platform STATIC
  ${TV_HOST_SRC}/platform/http.cpp
  ${TV_HOST_SRC}/platform/paths.cpp
  ${TV_HOST_SRC}/platform/linux/capture_bar.cpp
  ${TV_HOST_SRC}/platform/linux/display.cpp
  ${TV_HOST_SRC}/platform/linux/notify.cpp
  ${TV_HOST_SRC}/platform/linux/proc.cpp
  ${TV_HOST_SRC}/platform/linux/proc_events.cpp
  ${TV_HOST_SRC}/platform/linux/pulse.cpp
  ${TV_HOST_SRC}/platform/linux/pulse_mic.cpp
  ${TV_HOST_SRC}/platform/linux/secret_entry.cpp
  ${TV_HOST_SRC}/platform/linux/secret_store.cpp
  ${TV_HOST_SRC}/platform/linux/sni.cpp
  ${TV_HOST_SRC}/platform/linux/spawn.cpp
  ${TV_HOST_SRC}/platform/linux/system.cpp
  ${TV_HOST_SRC}/platform/linux/url_opener.cpp
  ${TV_HOST_SRC}/platform/linux/window_owner.cpp
  ${TV_HOST_SRC}/platform/linux/x11_errors.cpp
  ${TV_HOST_SRC}/platform/linux/x11_window.cpp)
target_link_libraries(tv_platform PUBLIC tv_util PkgConfig::TV_GLIB PkgConfig::TV_GIO PkgConfig::TV_PULSE
  PkgConfig::TV_X11 PkgConfig::TV_XCB PkgConfig::TV_SECRET CURL::libcurl Threads::Threads)

if(TV_BUILD_TESTS)
  # The tray icon and notifications on a private D-Bus with fake hosts.
  add_executable(tv_platform_tests ${TV_HOST_TESTS}/platform/tray_sni_test.cpp
    ${TV_HOST_TESTS}/platform/tray_notify_test.cpp)
  target_link_libraries(tv_platform_tests PRIVATE tv_shell tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_platform_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

  # The HTTP client against a local server that never answers.
  add_executable(tv_http_tests ${TV_HOST_TESTS}/platform/http_test.cpp)
  target_link_libraries(tv_http_tests PRIVATE tv_platform GTest::gtest_main)
  gtest_discover_tests(tv_http_tests DISCOVERY_TIMEOUT 30)

  # The opener of web addresses, with a fake opener program.
  add_executable(tv_url_opener_tests ${TV_HOST_TESTS}/platform/url_opener_test.cpp)
  target_link_libraries(tv_url_opener_tests PRIVATE tv_platform tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_url_opener_tests DISCOVERY_TIMEOUT 30)

  # The desktop session read from the environment, with a real socket as the compositor's.
  add_executable(tv_display_tests ${TV_HOST_TESTS}/platform/display_test.cpp)
  target_link_libraries(tv_display_tests PRIVATE tv_webview tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_display_tests DISCOVERY_TIMEOUT 30)

  # The capture bar hider under a private Xvfb.
  add_executable(tv_capture_bar_tests ${TV_HOST_TESTS}/platform/capture_bar_test.cpp)
  target_link_libraries(tv_capture_bar_tests PRIVATE tv_platform tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_capture_bar_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)

  # The owner of a shared window: an application's window under a private Xvfb with openbox.
  add_executable(tv_window_owner_tests ${TV_HOST_TESTS}/platform/window_owner_test.cpp)
  target_link_libraries(tv_window_owner_tests PRIVATE tv_platform tv_host_testsupport GTest::gtest_main)
  target_compile_definitions(tv_window_owner_tests PRIVATE TV_HOST_TESTS_DIR="${TV_HOST_TESTS}")
  gtest_discover_tests(tv_window_owner_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)

  # The main window's operations with real Chromium under a private Xvfb with openbox.
  add_executable(tv_window_tests ${TV_HOST_TESTS}/platform/window_x11_test.cpp)
  target_link_libraries(tv_window_tests PRIVATE tv_app tv_webview tv_assets_fixture tv_host_testsupport
    GTest::gtest_main)
  gtest_discover_tests(tv_window_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
