# Local audio WebSocket server: wire format, microphone request, server and sessions.
set(TV_AUDIO_WS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(tv_audio_ws STATIC
  ${TV_AUDIO_WS_DIR}/src/voice_mic_config.cpp
  ${TV_AUDIO_WS_DIR}/src/audio_wire.cpp
  ${TV_AUDIO_WS_DIR}/src/audio_ws.cpp)
target_include_directories(tv_audio_ws PUBLIC ${TV_AUDIO_WS_DIR}/src)
target_link_libraries(tv_audio_ws PUBLIC tv_log tv_util nlohmann_json::nlohmann_json Threads::Threads)

if(TV_BUILD_TESTS)
  add_executable(tv_audio_wire_tests
    ${TV_AUDIO_WS_DIR}/tests/audio_wire_test.cpp
    ${TV_AUDIO_WS_DIR}/tests/mic_config_test.cpp)
  target_link_libraries(tv_audio_wire_tests PRIVATE tv_audio_ws GTest::gtest_main)
  gtest_discover_tests(tv_audio_wire_tests DISCOVERY_TIMEOUT 30)

  add_executable(tv_audio_ws_tests
    ${TV_AUDIO_WS_DIR}/tests/audio_ws_test.cpp
    ${TV_AUDIO_WS_DIR}/tests/audio_ws_e2e_test.cpp
    ${TV_AUDIO_WS_DIR}/tests/audio_ws_tone.cpp)
  target_link_libraries(tv_audio_ws_tests PRIVATE tv_audio_ws tv_testsupport GTest::gtest_main)
  target_compile_definitions(tv_audio_ws_tests PRIVATE
    TV_AUDIO_CLIENTS_DIR="${TV_AUDIO_WS_DIR}/tests/audio_clients")
  # Rate and stall checks measure real time: they run alone, not beside the parallel suite.
  set(TV_AUDIO_WS_REALTIME
    "AudioWsServer.StreamsBothKindsAtTheRealRate:AudioWsServer.StalledReaderGetsGapsWithoutStallingTheSource")
  gtest_discover_tests(tv_audio_ws_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "-${TV_AUDIO_WS_REALTIME}")
  add_test(NAME AudioWsServer.RealTime COMMAND tv_audio_ws_tests "--gtest_filter=${TV_AUDIO_WS_REALTIME}")
  set_tests_properties(AudioWsServer.RealTime PROPERTIES RUN_SERIAL TRUE)
endif()

# A test host for the page tests: the real audio server with the tone sources, reporting what it
# reads and taking knobs on standard input.
if(TV_BUILD_TESTS)
  add_executable(tv_audio_tone_server
    ${TV_AUDIO_WS_DIR}/tests/audio_tone_server.cpp
    ${TV_AUDIO_WS_DIR}/tests/audio_ws_tone.cpp)
  target_link_libraries(tv_audio_tone_server PRIVATE tv_audio_ws)
  set_target_properties(tv_audio_tone_server PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)
endif()
