# Our WebRTC transport: ICE (libnice), DTLS-SRTP (OpenSSL, libsrtp2), SDP answers.
pkg_check_modules(TV_NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(TV_SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(TV_GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
find_package(OpenSSL 3 REQUIRED)

set(TV_SFU_RTC_SRC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/event_loop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/srtp_session.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/dtls_transport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/ice_agent.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/sdp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/consent.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/glib_log.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/peer_transport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/rtp.cpp
)
add_library(tv_sfu_rtc_core STATIC ${TV_SFU_RTC_SRC})
target_include_directories(tv_sfu_rtc_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(tv_sfu_rtc_core PUBLIC tv_sfu_control PkgConfig::TV_NICE PkgConfig::TV_SRTP2 PkgConfig::TV_GLIB
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(TV_BUILD_TESTS)
  add_executable(rtc_transport_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_sdp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_dtls_srtp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_transport_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_rtp_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_consent_test.cpp
  )
  target_link_libraries(rtc_transport_tests PRIVATE tv_sfu_rtc_core tv_testsupport GTest::gtest_main)
  target_compile_definitions(rtc_transport_tests PRIVATE
    TV_RTC_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_fixtures")
  gtest_discover_tests(rtc_transport_tests TEST_PREFIX "sfu." DISCOVERY_TIMEOUT 30)
endif()

# The relay's peers on the transport; the binary links this when it exists.
add_library(tv_sfu_rtc STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/peers.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/rtc/media.cpp)
target_link_libraries(tv_sfu_rtc PUBLIC tv_sfu_rtc_core tv_sfu_relay)

# Real Chromium against the real binary over its control lines (e2e/sfu, playwright-core as
# the driver). The binary is defined later (90-binary), so its known path is used.
find_program(TV_NODE node)
if(TV_BUILD_TESTS AND TV_NODE)
  set(TV_SFU_BIN "${CMAKE_BINARY_DIR}/tellvane-sfu/tellvane-sfu")
  set(TV_E2E_SFU "${CMAKE_SOURCE_DIR}/e2e/sfu")
  add_test(NAME sfu_chromium_publisher COMMAND ${TV_NODE} ${TV_E2E_SFU}/publisher.test.mjs ${TV_SFU_BIN})
  add_test(NAME sfu_chromium_publisher_mdns COMMAND ${TV_NODE} ${TV_E2E_SFU}/publisher.test.mjs ${TV_SFU_BIN} --mdns)
  add_test(NAME sfu_chromium_viewer COMMAND ${TV_NODE} ${TV_E2E_SFU}/viewer.test.mjs ${TV_SFU_BIN})
  set_tests_properties(sfu_chromium_publisher sfu_chromium_publisher_mdns sfu_chromium_viewer
                       PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
# A broadcast to three Chromium viewers and an aiortc one: frame rates and feedback-driven
# bandwidth are measured, so it runs alone.
if(TV_BUILD_TESTS AND TV_NODE AND EXISTS /usr/bin/python3)
  add_test(NAME sfu_chromium_broadcast COMMAND ${TV_NODE} ${TV_E2E_SFU}/broadcast.test.mjs ${TV_SFU_BIN})
  set_tests_properties(sfu_chromium_broadcast PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
# The publisher's estimate with hard-to-compress content, and NACK recovery through a lossy relay
# on the publisher's leg: both measure rates and timing, so they run alone too.
if(TV_BUILD_TESTS AND TV_NODE)
  add_test(NAME sfu_chromium_estimate COMMAND ${TV_NODE} ${TV_E2E_SFU}/estimate.test.mjs ${TV_SFU_BIN})
  add_test(NAME sfu_chromium_loss COMMAND ${TV_NODE} ${TV_E2E_SFU}/loss.test.mjs ${TV_SFU_BIN})
  set_tests_properties(sfu_chromium_estimate sfu_chromium_loss PROPERTIES TIMEOUT 90 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
# Viewers on lossy links and the control channel under the libraries' debug output, each in a
# network namespace of its own with only loopback (e2e/sfu/netns.sh; skipped without root). They
# take wall time, not processors: they run beside the other tests.
if(TV_BUILD_TESTS AND TV_NODE)
  add_test(NAME sfu_consent_lossy COMMAND ${TV_E2E_SFU}/netns.sh ${TV_NODE} ${TV_E2E_SFU}/consent.test.mjs ${TV_SFU_BIN} lossy 120)
  add_test(NAME sfu_consent_gone COMMAND ${TV_E2E_SFU}/netns.sh ${TV_NODE} ${TV_E2E_SFU}/consent.test.mjs ${TV_SFU_BIN} gone)
  add_test(NAME sfu_control_stdout COMMAND ${TV_E2E_SFU}/netns.sh ${TV_NODE} ${TV_E2E_SFU}/control.test.mjs ${TV_SFU_BIN})
  set_tests_properties(sfu_consent_lossy PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)
  set_tests_properties(sfu_consent_gone sfu_control_stdout PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
# Debian's aiortc as an independent viewer peer.
if(TV_BUILD_TESTS AND EXISTS /usr/bin/python3)
  add_test(NAME sfu_aiortc_viewer
           COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/e2e/sfu/aiortc_viewer.py "${CMAKE_BINARY_DIR}/tellvane-sfu/tellvane-sfu")
  set_tests_properties(sfu_aiortc_viewer PROPERTIES TIMEOUT 90)
endif()

if(TV_BUILD_TESTS)
  add_executable(rtc_peer_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_peers_test.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_media_test.cpp)
  target_link_libraries(rtc_peer_tests PRIVATE tv_sfu_rtc tv_testsupport GTest::gtest_main)
  target_compile_definitions(rtc_peer_tests PRIVATE TV_RTC_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/rtc_fixtures")
  gtest_discover_tests(rtc_peer_tests TEST_PREFIX "sfu." DISCOVERY_TIMEOUT 30)
endif()
