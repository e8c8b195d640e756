# The SFU bridge: the sidecar's process spawner (kill-on-close), supervisor, control lines and
# events; the sidecar copied beside the host executable; the bridge's tests.
set(TV_SFU_BRIDGE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(tv_spawn STATIC ${TV_SFU_BRIDGE_DIR}/src/platform/linux/spawn.cpp)
target_include_directories(tv_spawn PUBLIC ${TV_SFU_BRIDGE_DIR}/src)
target_link_libraries(tv_spawn PUBLIC tv_log tv_util Threads::Threads)

add_library(tv_sfu_bridge STATIC ${TV_SFU_BRIDGE_DIR}/src/sfu.cpp)
target_include_directories(tv_sfu_bridge PUBLIC ${TV_SFU_BRIDGE_DIR}/src)
target_link_libraries(tv_sfu_bridge PUBLIC tv_spawn tv_foundation tv_log tv_util
  nlohmann_json::nlohmann_json Threads::Threads)

# The host resolves the sidecar beside its own executable.
set(TV_SFU_BESIDE_HOST ${CMAKE_BINARY_DIR}/tellvane-windows/tellvane-sfu)
add_custom_command(
  OUTPUT ${TV_SFU_BESIDE_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tellvane-windows
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tellvane-sfu> ${TV_SFU_BESIDE_HOST}
  DEPENDS tellvane-sfu $<TARGET_FILE:tellvane-sfu>
  COMMENT "Copying tellvane-sfu beside the host")
add_custom_target(tv_sfu_beside_host ALL DEPENDS ${TV_SFU_BESIDE_HOST})
# The host target is defined by a later fragment.
function(tv_sfu_bridge_attach_host)
  if(TARGET tellvane_windows)
    add_dependencies(tellvane_windows tv_sfu_beside_host)
  endif()
endfunction()
cmake_language(DEFER CALL tv_sfu_bridge_attach_host)

if(TV_BUILD_TESTS)
  set(TV_SFU_BRIDGE_TESTS ${TV_SFU_BRIDGE_DIR}/tests)
  file(GLOB TV_SFU_BRIDGE_TEST_SRC CONFIGURE_DEPENDS ${TV_SFU_BRIDGE_TESTS}/sfu_bridge_*_test.cpp)
  if(TV_SFU_BRIDGE_TEST_SRC)
    add_executable(tv_sfu_bridge_tests ${TV_SFU_BRIDGE_TEST_SRC})
    target_include_directories(tv_sfu_bridge_tests PRIVATE ${TV_SFU_BRIDGE_TESTS})
    target_link_libraries(tv_sfu_bridge_tests PRIVATE tv_sfu_bridge tv_testsupport GTest::gtest_main)
    target_compile_definitions(tv_sfu_bridge_tests PRIVATE
      TV_FAKE_SIDECARS="${TV_SFU_BRIDGE_TESTS}/fake_sidecars"
      TV_SFU_BRIDGE_FIXTURES="${TV_SFU_BRIDGE_TESTS}/sfu_bridge_fixtures"
      TV_SFU_BINARY="${TV_SFU_BESIDE_HOST}"
      TV_SFU_BRIDGE_HOST_HELPER="$<TARGET_FILE:tv_sfu_bridge_host_helper>")
    add_executable(tv_sfu_bridge_host_helper ${TV_SFU_BRIDGE_TESTS}/sfu_bridge_host_helper.cpp)
    target_link_libraries(tv_sfu_bridge_host_helper PRIVATE tv_sfu_bridge)
    add_dependencies(tv_sfu_bridge_tests tv_sfu_bridge_host_helper tv_sfu_beside_host)
    gtest_discover_tests(tv_sfu_bridge_tests DISCOVERY_TIMEOUT 30)
  endif()
endif()
