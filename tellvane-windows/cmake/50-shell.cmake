# The desktop shell (records, run events, command bridge, permissions), the embedded web assets
# and the Chromium web view.
set(TV_SHELL_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
set(TV_SHELL_TESTS ${CMAKE_CURRENT_LIST_DIR}/../tests)
pkg_check_modules(TV_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(TV_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(TV_PNG REQUIRED IMPORTED_TARGET libpng)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)

# ---- Embedded assets: the front end's dist folder, Brotli-compressed at build time ----
set(TV_FRONTEND_DIST ${CMAKE_SOURCE_DIR}/tellvane-frontend/dist/windows)
if(EXISTS ${TV_FRONTEND_DIST}/index.html)
  set(TV_ASSETS_DIR ${TV_FRONTEND_DIST})
else()
  set(TV_ASSETS_DIR ${TV_SHELL_TESTS}/fixtures/dist)
endif()
set(TV_ICON_PNG ${CMAKE_CURRENT_LIST_DIR}/../icons/icon.png)

add_executable(tv_assetpack ${TV_SHELL_SRC}/assets_pack.cpp)
target_link_libraries(tv_assetpack PRIVATE PkgConfig::TV_BROTLI OpenSSL::Crypto Threads::Threads)

# Packs one folder into a library `name` (index + .incbin blob) linked with tv_assets_core.
function(tv_embed_assets name dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${out}/assets_index.cpp ${out}/assets_blob.S ${out}/assets.bin
    COMMAND tv_assetpack ${dir} ${TV_ICON_PNG} ${out}
    DEPENDS tv_assetpack ${files} ${TV_ICON_PNG}
    COMMENT "Packing web assets from ${dir}")
  set_source_files_properties(${out}/assets_blob.S PROPERTIES
    OBJECT_DEPENDS "${out}/assets.bin;${TV_ICON_PNG}")
  add_library(${name} STATIC ${out}/assets_index.cpp ${out}/assets_blob.S)
  target_link_libraries(${name} PUBLIC tv_assets_core)
endfunction()

add_library(tv_assets_core STATIC ${TV_SHELL_SRC}/assets.cpp)
target_include_directories(tv_assets_core PUBLIC ${TV_SHELL_SRC})
target_link_libraries(tv_assets_core PUBLIC tv_log tv_util PkgConfig::TV_BROTLI PkgConfig::TV_PNG)

tv_embed_assets(tv_assets ${TV_ASSETS_DIR})

# ---- Shell ----
add_library(tv_shell STATIC
  ${TV_SHELL_SRC}/shell/permissions.cpp
  ${TV_SHELL_SRC}/shell/app.cpp)
target_include_directories(tv_shell PUBLIC ${TV_SHELL_SRC})
target_link_libraries(tv_shell PUBLIC tv_log tv_util nlohmann_json::nlohmann_json Boost::headers
  PkgConfig::TV_GLIB Threads::Threads)

# ---- Web view: Chromium over its DevTools pipe ----
add_library(tv_webview STATIC
  ${TV_SHELL_SRC}/webview/cdp.cpp
  ${TV_SHELL_SRC}/webview/browser.cpp
  ${TV_SHELL_SRC}/webview/webview.cpp)
target_link_libraries(tv_webview PUBLIC tv_shell tv_assets_core)

# ---- Command dispatcher and the service seam of setup ----
add_library(tv_commands STATIC
  ${TV_SHELL_SRC}/commands.cpp
  ${TV_SHELL_SRC}/services.cpp)
target_link_libraries(tv_commands PUBLIC tv_shell tv_foundation tv_update tv_audio_ws tv_sfu_bridge
  tv_audio_capture tv_voice_mic)
target_compile_definitions(tv_commands PRIVATE TV_TEST_HOOKS=$<BOOL:${TV_TEST_BUILD}>)

if(TV_BUILD_TESTS)
  # Unit tests always run against the fixture folder, whatever the product embeds.
  tv_embed_assets(tv_assets_fixture ${TV_SHELL_TESTS}/fixtures/dist)
  add_executable(tv_shell_tests
    ${TV_SHELL_TESTS}/shell_assets_test.cpp
    ${TV_SHELL_TESTS}/shell_permissions_test.cpp
    ${TV_SHELL_TESTS}/shell_commands_test.cpp
    ${TV_SHELL_TESTS}/shell_app_test.cpp)
  target_link_libraries(tv_shell_tests PRIVATE tv_commands tv_shell tv_assets_fixture tv_testsupport
    GTest::gtest_main)
  add_executable(tv_shell_restart_helper ${TV_SHELL_TESTS}/shell_restart_helper.cpp)
  target_link_libraries(tv_shell_restart_helper PRIVATE tv_shell)
  add_dependencies(tv_shell_tests tv_shell_restart_helper)
  target_compile_definitions(tv_shell_tests PRIVATE
    TV_RESTART_HELPER="$<TARGET_FILE:tv_shell_restart_helper>")
  gtest_discover_tests(tv_shell_tests DISCOVERY_TIMEOUT 30)

  # Real Chromium under a private Xvfb.
  add_executable(tv_webview_tests ${TV_SHELL_TESTS}/webview_test.cpp)
  target_link_libraries(tv_webview_tests PRIVATE tv_webview tv_commands tv_assets_fixture
    tv_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_webview_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
