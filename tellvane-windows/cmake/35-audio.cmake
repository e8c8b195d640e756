# audio/: the local audio WebSocket server and its wire format (with the microphone request the
# page sends on it), process helpers, process watcher, process-loopback capture on the sound
# server, the application mixer with its session scan and the audio-session list.
add_library(tv_audio STATIC
  ${TV_HOST_SRC}/audio/audio.cpp
  ${TV_HOST_SRC}/audio/audio_wire.cpp
  ${TV_HOST_SRC}/audio/audio_ws.cpp
  ${TV_HOST_SRC}/audio/loopback.cpp
  ${TV_HOST_SRC}/audio/mix.cpp
  ${TV_HOST_SRC}/audio/process_watch.cpp
  ${TV_HOST_SRC}/audio/voice_mic_config.cpp
  ${TV_HOST_SRC}/audio/win.cpp)
target_link_libraries(tv_audio PUBLIC tv_shell tv_platform tv_util nlohmann_json::nlohmann_json Boost::headers
  Threads::Threads)

if(TV_BUILD_TESTS)
  add_executable(tv_audio_wire_tests ${TV_HOST_TESTS}/audio/audio_wire_test.cpp ${TV_HOST_TESTS}/audio/mic_config_test.cpp)
  target_link_libraries(tv_audio_wire_tests PRIVATE tv_audio GTest::gtest_main)
  gtest_discover_tests(tv_audio_wire_tests DISCOVERY_TIMEOUT 30)

  add_executable(tv_audio_ws_tests ${TV_HOST_TESTS}/audio/audio_ws_test.cpp ${TV_HOST_TESTS}/audio/audio_ws_e2e_test.cpp
    ${TV_HOST_TESTS}/audio/audio_ws_tone.cpp)
  target_link_libraries(tv_audio_ws_tests PRIVATE tv_audio tv_host_testsupport GTest::gtest_main)
  target_compile_definitions(tv_audio_ws_tests PRIVATE TV_AUDIO_CLIENTS_DIR="${TV_HOST_TESTS}/audio/audio_clients")
  # Rate and stall checks measure real time: they run alone, not beside the parallel suite.
  set(TV_AUDIO_WS_REALTIME
    "AudioWsServer.StreamsBothKindsAtTheRealRate:AudioWsServer.StalledReaderGetsGapsWithoutStallingTheSource:AudioWsServer.MicRequestRules")
  gtest_discover_tests(tv_audio_ws_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "-${TV_AUDIO_WS_REALTIME}")
  add_test(NAME AudioWsServer.RealTime COMMAND tv_audio_ws_tests "--gtest_filter=${TV_AUDIO_WS_REALTIME}")
  set_tests_properties(AudioWsServer.RealTime PROPERTIES RUN_SERIAL TRUE)

  # The suites that meet a sound server run twice: on PulseAudio, and on PipeWire with its pulse
  # server and WirePlumber (TV_SOUND_SERVER=pipewire, as a stock Debian desktop runs them), beside
  # the other tests. Their checks against real time (`REALTIME`, rates and echo figures) run alone
  # on both servers: measured beside the whole suite, a loaded machine fails them.
  function(tv_sound_server_tests target)
    cmake_parse_arguments(ARG "" "REALTIME;TIMEOUT" "" ${ARGN})
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 120)
    endif()
    set(_pw_env "TV_SOUND_SERVER=pipewire")
    if(ARG_REALTIME)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ARG_REALTIME}"
                           PROPERTIES TIMEOUT ${ARG_TIMEOUT})
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ARG_REALTIME}"
                           PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL TRUE)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ARG_REALTIME}" TEST_SUFFIX ".pipewire"
                           PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ${_pw_env})
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ARG_REALTIME}" TEST_SUFFIX ".pipewire"
                           PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ${_pw_env} RUN_SERIAL TRUE)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_SUFFIX ".pipewire"
                           PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT ${_pw_env})
    endif()
  endfunction()

  # Capture: process helpers, process watcher, loopback, mixer, session list (real daemons).
  foreach(t IN ITEMS win process_watch loopback mix audio_sessions)
    file(GLOB _tv_cap_tests CONFIGURE_DEPENDS ${TV_HOST_TESTS}/audio/${t}_*.cpp)
    add_executable(tv_${t}_tests ${_tv_cap_tests})
    target_link_libraries(tv_${t}_tests PRIVATE tv_audio tv_host_testsupport GTest::gtest_main)
    target_compile_definitions(tv_${t}_tests PRIVATE TV_CAPTURE_TESTS_DIR="${TV_HOST_TESTS}/audio")
    if(t STREQUAL "loopback")
      # The captures measured against real time (rates, a moved stream followed) run alone.
      tv_sound_server_tests(tv_${t}_tests REALTIME "CaptureRig.*:PulseLoopbackDevices.*")
    elseif(t STREQUAL "mix" OR t STREQUAL "audio_sessions")
      tv_sound_server_tests(tv_${t}_tests)
    else()
      gtest_discover_tests(tv_${t}_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endif()

# A test host for the page tests: the real audio server with the tone sources, reporting what it
# reads and taking knobs on standard input.
if(TV_BUILD_TESTS)
  add_executable(tv_audio_tone_server ${TV_HOST_TESTS}/audio/audio_tone_server.cpp ${TV_HOST_TESTS}/audio/audio_ws_tone.cpp)
  target_link_libraries(tv_audio_tone_server PRIVATE tv_audio)
  set_target_properties(tv_audio_tone_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)
endif()
