# A test host for the page tests: the real SFU bridge behind a JSON-lines request/event protocol,
# built beside the copied sidecar so it finds `tellvane-sfu` next to itself.
if(TV_BUILD_TESTS)
  add_executable(tv_sfu_bridge_relay ${CMAKE_CURRENT_LIST_DIR}/../tests/sfu_bridge_relay.cpp)
  target_link_libraries(tv_sfu_bridge_relay PRIVATE tv_sfu_bridge tv_util)
  set_target_properties(tv_sfu_bridge_relay PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tellvane-windows)
  add_dependencies(tv_sfu_bridge_relay tv_sfu_beside_host)
endif()
