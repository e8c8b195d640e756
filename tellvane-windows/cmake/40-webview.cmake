# webview/: the web view, Chromium driven over its DevTools pipe, serving the embedded assets.
add_library(tv_webview STATIC
  ${TV_HOST_SRC}/webview/browser.cpp
  ${TV_HOST_SRC}/webview/cdp.cpp
  ${TV_HOST_SRC}/webview/devtools_window.cpp
  ${TV_HOST_SRC}/webview/webview.cpp)
target_link_libraries(tv_webview PUBLIC tv_assets tv_shell tv_platform tv_util)

if(TV_BUILD_TESTS)
  # Real Chromium under a private Xvfb.
  add_executable(tv_webview_tests ${TV_HOST_TESTS}/webview/webview_test.cpp ${TV_HOST_TESTS}/webview/launch_test.cpp
    ${TV_HOST_TESTS}/webview/cdp_test.cpp)
  target_link_libraries(tv_webview_tests PRIVATE tv_webview tv_app tv_assets_fixture tv_host_testsupport
    GTest::gtest_main)
  gtest_discover_tests(tv_webview_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
