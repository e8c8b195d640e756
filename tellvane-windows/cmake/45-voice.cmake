# voice/: the native microphone: the voice-mic thread and endpoint choice, the voice processing
# chain on the WebRTC audio processing module, and the noise model's archive loader.
find_package(tg_owt REQUIRED)

add_library(tv_voice STATIC
  ${TV_HOST_SRC}/voice/dfn_model.cpp
  ${TV_HOST_SRC}/voice/voice_chain.cpp
  ${TV_HOST_SRC}/voice/voice_chain_apm.cpp
  ${TV_HOST_SRC}/voice/voice_mic.cpp)
target_link_libraries(tv_voice PUBLIC tv_audio tv_shell tv_platform tv_util Threads::Threads
  PRIVATE tg_owt::tg_owt ZLIB::ZLIB)
# The module's headers are not clean under our warning set.
set_source_files_properties(${TV_HOST_SRC}/voice/voice_chain_apm.cpp PROPERTIES
  COMPILE_OPTIONS -Wno-deprecated-declarations)

if(TV_BUILD_TESTS)
  add_executable(tv_voice_chain_tests ${TV_HOST_TESTS}/voice/voice_chain_test.cpp)
  target_link_libraries(tv_voice_chain_tests PRIVATE tv_voice tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_voice_chain_tests DISCOVERY_TIMEOUT 30)

  add_executable(tv_voice_mic_tests ${TV_HOST_TESTS}/voice/endpoints_test.cpp ${TV_HOST_TESTS}/voice/voice_mic_test.cpp)
  target_link_libraries(tv_voice_mic_tests PRIVATE tv_voice tv_host_testsupport GTest::gtest_main)
  # The echo measurements run in real time on a sound server: alone, so other tests' load cannot
  # make the reference late.
  tv_sound_server_tests(tv_voice_mic_tests REALTIME "VoiceMicEcho.*" TIMEOUT 180)
endif()
