# Native microphone: voice processing chain (WebRTC audio processing module), model loader,
# PulseAudio endpoints and streams, the voice-mic thread.
set(TV_VOICE_MIC_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
find_package(tg_owt REQUIRED)
find_package(ZLIB REQUIRED)

add_library(tv_voice_chain STATIC
  ${TV_VOICE_MIC_DIR}/src/voice_chain.cpp
  ${TV_VOICE_MIC_DIR}/src/voice_chain_apm.cpp
  ${TV_VOICE_MIC_DIR}/src/dfn_model.cpp)
target_include_directories(tv_voice_chain PUBLIC ${TV_VOICE_MIC_DIR}/src)
target_link_libraries(tv_voice_chain PUBLIC tv_audio_ws tv_log tv_util PRIVATE tg_owt::tg_owt ZLIB::ZLIB)
# The module's headers are not clean under our warning set.
target_compile_options(tv_voice_chain PRIVATE -Wno-deprecated-declarations)

add_library(tv_voice_mic STATIC
  ${TV_VOICE_MIC_DIR}/src/voice_mic.cpp
  ${TV_VOICE_MIC_DIR}/src/platform/linux/pulse_mic.cpp)
# The sound-server layer (platform/audio.h on libpulse) comes with the capture library.
target_link_libraries(tv_voice_mic PUBLIC tv_voice_chain tv_audio_capture tv_audio_ws tv_log tv_util Threads::Threads)

if(TV_BUILD_TESTS)
  add_executable(tv_voice_chain_tests
    ${TV_VOICE_MIC_DIR}/tests/voice_chain_test.cpp)
  target_link_libraries(tv_voice_chain_tests PRIVATE tv_voice_chain tv_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_voice_chain_tests DISCOVERY_TIMEOUT 30)

  add_executable(tv_voice_mic_tests
    ${TV_VOICE_MIC_DIR}/tests/endpoints_test.cpp
    ${TV_VOICE_MIC_DIR}/tests/voice_mic_test.cpp)
  target_link_libraries(tv_voice_mic_tests PRIVATE tv_voice_mic tv_testsupport tv_foundation GTest::gtest_main)
  gtest_discover_tests(tv_voice_mic_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "-VoiceMicEcho.*")
  # The echo measurement runs in real time on a sound server: alone, so other tests' load
  # cannot make the reference late.
  gtest_discover_tests(tv_voice_mic_tests DISCOVERY_TIMEOUT 30 TEST_FILTER "VoiceMicEcho.*"
                       PROPERTIES RUN_SERIAL TRUE)
endif()
