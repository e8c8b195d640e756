# Application and system sound capture: process helpers, process watcher, process loopback on the
# sound server, the application mixer and its session scan, the capture threads.
set(TV_CAPTURE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
pkg_check_modules(TV_CAP_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(TV_CAP_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(tv_audio_capture STATIC
  ${TV_CAPTURE_DIR}/src/platform/linux/proc.cpp
  ${TV_CAPTURE_DIR}/src/platform/linux/proc_events.cpp
  ${TV_CAPTURE_DIR}/src/platform/linux/pulse.cpp
  ${TV_CAPTURE_DIR}/src/win.cpp
  ${TV_CAPTURE_DIR}/src/process_watch.cpp
  ${TV_CAPTURE_DIR}/src/loopback.cpp
  ${TV_CAPTURE_DIR}/src/mix.cpp)
target_include_directories(tv_audio_capture PUBLIC ${TV_CAPTURE_DIR}/src)
target_link_libraries(tv_audio_capture PUBLIC tv_audio_ws tv_foundation tv_log tv_util
  PkgConfig::TV_CAP_PULSE PkgConfig::TV_CAP_GLIB Threads::Threads)

if(TV_BUILD_TESTS)
  foreach(t IN ITEMS win process_watch loopback mix audio_sessions)
    file(GLOB _tv_cap_tests CONFIGURE_DEPENDS ${TV_CAPTURE_DIR}/tests/${t}_*.cpp)
    if(_tv_cap_tests)
      add_executable(tv_${t}_tests ${_tv_cap_tests})
      target_link_libraries(tv_${t}_tests PRIVATE tv_audio_capture tv_testsupport GTest::gtest_main)
      target_compile_definitions(tv_${t}_tests PRIVATE
        TV_CAPTURE_TESTS_DIR="${TV_CAPTURE_DIR}/tests")
      gtest_discover_tests(tv_${t}_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
    endif()
  endforeach()
endif()
