# Sidecar control channel and relay (session, fan-out, peer interfaces), with their tests.
set(TV_SFU_SRC "${CMAKE_CURRENT_LIST_DIR}/../src")

add_library(tv_sfu_control STATIC
  ${TV_SFU_SRC}/control/log.cpp
  ${TV_SFU_SRC}/control/protocol.cpp
  ${TV_SFU_SRC}/control/stdio.cpp)
target_include_directories(tv_sfu_control PUBLIC ${TV_SFU_SRC})
target_link_libraries(tv_sfu_control PUBLIC Threads::Threads PRIVATE nlohmann_json::nlohmann_json)

file(GLOB TV_SFU_RELAY_SRC CONFIGURE_DEPENDS ${TV_SFU_SRC}/relay/*.cpp)
add_library(tv_sfu_relay STATIC ${TV_SFU_RELAY_SRC})
target_link_libraries(tv_sfu_relay PUBLIC tv_sfu_control Threads::Threads)

if(TV_BUILD_TESTS)
  file(GLOB TV_SFU_UNIT_TESTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../tests/*_test.cpp")
  list(FILTER TV_SFU_UNIT_TESTS EXCLUDE REGEX "/rtc_[^/]*$|/process_test\\.cpp$")
  if(TV_SFU_UNIT_TESTS)
    add_executable(tv_sfu_tests ${TV_SFU_UNIT_TESTS})
    target_link_libraries(tv_sfu_tests PRIVATE tv_sfu_relay tv_testsupport GTest::gtest_main)
    gtest_discover_tests(tv_sfu_tests TEST_PREFIX "sfu." DISCOVERY_TIMEOUT 60)
  endif()
endif()
