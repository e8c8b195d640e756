# sfu/: the host's side of the sidecar: signalling records and readers, the supervisor (start
# with kill-on-close, restarts) and the six commands with the sidecar's events. The sidecar is
# copied beside the host executable at build time.
add_library(tv_sfu_bridge STATIC
  ${TV_HOST_SRC}/sfu/commands.cpp
  ${TV_HOST_SRC}/sfu/records.cpp
  ${TV_HOST_SRC}/sfu/sfu.cpp
  ${TV_HOST_SRC}/sfu/supervisor.cpp)
target_link_libraries(tv_sfu_bridge PUBLIC tv_shell tv_platform tv_util nlohmann_json::nlohmann_json Threads::Threads)

# The host resolves the sidecar beside its own executable.
set(TV_SFU_BESIDE_HOST ${CMAKE_BINARY_DIR}/tellvane-windows/tellvane-sfu)
add_custom_command(
  OUTPUT ${TV_SFU_BESIDE_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tellvane-windows
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tellvane-sfu> ${TV_SFU_BESIDE_HOST}
  DEPENDS tellvane-sfu $<TARGET_FILE:tellvane-sfu>
  COMMENT "Copying tellvane-sfu beside the host")
add_custom_target(tv_sfu_beside_host ALL DEPENDS ${TV_SFU_BESIDE_HOST})

if(TV_BUILD_TESTS)
  set(TV_SFU_BRIDGE_TESTS ${TV_HOST_TESTS}/sfu)
  file(GLOB TV_SFU_BRIDGE_TEST_SRC CONFIGURE_DEPENDS ${TV_SFU_BRIDGE_TESTS}/sfu_bridge_*_test.cpp)
  add_executable(tv_sfu_bridge_tests ${TV_SFU_BRIDGE_TEST_SRC})
  target_link_libraries(tv_sfu_bridge_tests PRIVATE tv_sfu_bridge tv_host_testsupport GTest::gtest_main)
  target_compile_definitions(tv_sfu_bridge_tests PRIVATE
    TV_FAKE_SIDECARS="${TV_SFU_BRIDGE_TESTS}/fake_sidecars"
    TV_SFU_BRIDGE_FIXTURES="${TV_SFU_BRIDGE_TESTS}/sfu_bridge_fixtures"
    TV_SFU_BINARY="${TV_SFU_BESIDE_HOST}"
    TV_SFU_BRIDGE_HOST_HELPER="$<TARGET_FILE:tv_sfu_bridge_host_helper>")
  add_executable(tv_sfu_bridge_host_helper ${TV_SFU_BRIDGE_TESTS}/sfu_bridge_host_helper.cpp)
  target_link_libraries(tv_sfu_bridge_host_helper PRIVATE tv_sfu_bridge)
  add_dependencies(tv_sfu_bridge_tests tv_sfu_bridge_host_helper tv_sfu_beside_host)
  gtest_discover_tests(tv_sfu_bridge_tests DISCOVERY_TIMEOUT 30)

  # A test host for the page tests: the real SFU bridge behind a JSON-lines request/event
  # protocol, built beside the copied sidecar so it finds `tellvane-sfu` next to itself.
  add_executable(tv_sfu_bridge_relay ${TV_SFU_BRIDGE_TESTS}/sfu_bridge_relay.cpp)
  target_link_libraries(tv_sfu_bridge_relay PRIVATE tv_sfu_bridge tv_util)
  set_target_properties(tv_sfu_bridge_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)
  add_dependencies(tv_sfu_bridge_relay tv_sfu_beside_host)
endif()
