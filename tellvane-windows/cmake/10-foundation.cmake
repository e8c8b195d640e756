# The host's foundation: compiled-in configuration, version order, data folder, logging,
# crash record, release channel file and first-run flag.
set(TV_FOUNDATION_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)

# Build settings of the compiled-in configuration.
set(TV_UPDATE_FEED_ORIGIN "https://releases.tellvane.quorvenhallet.com" CACHE STRING
    "Origin of the release feed (scheme and host, no trailing slash)")
set(TV_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEJCMjVEQ0QyODhEMzYzQgpSV1E3Tm8wb3pWMnlTMXl4emdTbnB1ZE5seVVrWDhBOWNDblFSRTlkdHAwU3crb0ZjTnQwZ3pERAo="
    CACHE STRING "Base64 of the minisign public-key file that release installers are signed with")
set(TV_DEV_SERVER_URL "http://localhost:5174/" CACHE STRING
    "Front-end development server (development builds only)")
configure_file(${TV_FOUNDATION_SRC}/config_settings.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/config_settings.h @ONLY)

# Logging facade and paths: everything else links this.
add_library(tv_log STATIC
  ${TV_FOUNDATION_SRC}/shell/log.cpp
  ${TV_FOUNDATION_SRC}/platform/paths.cpp)
target_include_directories(tv_log PUBLIC ${TV_FOUNDATION_SRC} ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(tv_log PUBLIC tv_util Threads::Threads)

add_library(tv_foundation STATIC
  ${TV_FOUNDATION_SRC}/config.cpp
  ${TV_FOUNDATION_SRC}/version.cpp
  ${TV_FOUNDATION_SRC}/panic.cpp
  ${TV_FOUNDATION_SRC}/channel.cpp
  ${TV_FOUNDATION_SRC}/first_run.cpp)
target_link_libraries(tv_foundation PUBLIC tv_log tv_util)

if(TV_BUILD_TESTS)
  foreach(t IN ITEMS config version log panic channel first_run)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../tests/${t}_test.cpp)
      add_executable(tv_${t}_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/${t}_test.cpp)
      target_link_libraries(tv_${t}_tests PRIVATE tv_foundation tv_testsupport GTest::gtest_main)
      gtest_discover_tests(tv_${t}_tests DISCOVERY_TIMEOUT 30)
    endif()
  endforeach()
endif()
