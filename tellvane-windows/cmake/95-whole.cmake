# The whole client end to end: the real host, built a second time against the stand-in backend
# (e2e/backend/demo.mjs) at an address of this build directory's own (a 127.x.y.1 address and a
# port from a hash of the folder, so builds side by side do not meet), driven through two
# windows by e2e/whole/whole.test.mjs. Test builds only: the test reaches each window's page over
# a loopback DevTools port that only they open.
if(TV_BUILD_TESTS AND TV_TEST_BUILD AND TV_NODE AND EXISTS ${TV_FRONTEND_DIR}/node_modules/.bin/vite)
  string(MD5 tv_whole_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${tv_whole_hash}" 0 2 tv_h1)
  string(SUBSTRING "${tv_whole_hash}" 2 2 tv_h2)
  string(SUBSTRING "${tv_whole_hash}" 4 2 tv_h3)
  math(EXPR tv_b1 "0x${tv_h1} % 250 + 2")
  math(EXPR tv_b2 "0x${tv_h2} % 250 + 2")
  math(EXPR tv_port "0x${tv_h3} * 16 + 40000")
  set(TV_WHOLE_BACKEND "http://127.${tv_b1}.${tv_b2}.1:${tv_port}")
  set(TV_WHOLE_DIR ${CMAKE_BINARY_DIR}/whole)
  set(TV_WHOLE_DIST ${CMAKE_CURRENT_BINARY_DIR}/whole-dist)

  file(GLOB_RECURSE tv_whole_sources CONFIGURE_DEPENDS ${TV_FRONTEND_DIR}/src/* ${TV_FRONTEND_DIR}/public/*)
  add_custom_command(
    OUTPUT ${TV_WHOLE_DIST}/index.html
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${TV_WHOLE_DIST} -DFRONTEND_DIR=${TV_FRONTEND_DIR}
      -DAPI_BASE_STABLE=${TV_WHOLE_BACKEND} -DWEB_BASE_STABLE=${TV_WHOLE_BACKEND}
      -DAPI_BASE_BETA=${TV_WHOLE_BACKEND} -DWEB_BASE_BETA=${TV_WHOLE_BACKEND}
      -DIPV6_PROBE_URL=http://[::1]:${tv_port}/ -DREPORT_ENDPOINT=${TV_WHOLE_BACKEND}/report
      -DTURNSTILE_SCRIPT_URL=${TV_WHOLE_BACKEND}/turnstile/api.js
      -P ${CMAKE_CURRENT_LIST_DIR}/frontend/build.cmake
    DEPENDS ${tv_whole_sources} ${TV_FRONTEND_DIR}/index.html ${TV_FRONTEND_DIR}/vite.config.ts
      ${CMAKE_CURRENT_LIST_DIR}/frontend/build.cmake
    COMMENT "Building the front end against the stand-in backend ${TV_WHOLE_BACKEND}"
    JOB_POOL tv_frontend_build
    VERBATIM)
  tv_embed_assets(tv_assets_whole ${TV_WHOLE_DIST} ${TV_WHOLE_DIST}/index.html)

  add_executable(tv_whole_host ${TV_HOST_SRC}/app/main.cpp)
  target_link_libraries(tv_whole_host PRIVATE tv_app tv_assets_whole)
  set_target_properties(tv_whole_host PROPERTIES OUTPUT_NAME tellvane_windows RUNTIME_OUTPUT_DIRECTORY ${TV_WHOLE_DIR})
  # The sidecar beside it, copied again whenever it is rebuilt (not only when the host relinks).
  add_custom_command(
    OUTPUT ${TV_WHOLE_DIR}/tellvane-sfu
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tellvane-sfu> ${TV_WHOLE_DIR}/tellvane-sfu
    DEPENDS tellvane-sfu $<TARGET_FILE:tellvane-sfu>
    VERBATIM)
  add_custom_target(tv_whole_sidecar ALL DEPENDS ${TV_WHOLE_DIR}/tellvane-sfu)
  add_dependencies(tv_whole_host tv_whole_sidecar)

  add_test(NAME whole_client COMMAND ${TV_NODE} ${CMAKE_SOURCE_DIR}/e2e/whole/whole.test.mjs)
  set_tests_properties(whole_client PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    RESOURCE_LOCK tv_whole_backend
    ENVIRONMENT "TV_WHOLE_HOST=${TV_WHOLE_DIR}/tellvane_windows;TV_WHOLE_BACKEND=${TV_WHOLE_BACKEND};TV_WHOLE_OUT=${CMAKE_BINARY_DIR}/whole-out")

  # The client on the desktop: problem reports, tellvane: links through xdg-open and a desktop
  # entry, a close without a tray host, quitting during an upload. The same stand-in address.
  add_test(NAME whole_desktop COMMAND ${TV_NODE} ${CMAKE_SOURCE_DIR}/e2e/whole/desktop.test.mjs)
  set_tests_properties(whole_desktop PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    ENVIRONMENT "TV_WHOLE_HOST=${TV_WHOLE_DIR}/tellvane_windows;TV_WHOLE_BACKEND=${TV_WHOLE_BACKEND};TV_WHOLE_OUT=${CMAKE_BINARY_DIR}/desktop-out;TV_PACKAGING=${CMAKE_SOURCE_DIR}/tellvane-windows/packaging")

  # The same host on a GNOME Wayland desktop of its own (e2e/whole/wayland.mjs); it runs beside
  # other tests, but not beside the other user of the stand-in's address.
  add_test(NAME wayland_client COMMAND ${TV_NODE} ${CMAKE_SOURCE_DIR}/e2e/whole/wayland.test.mjs)
  set_tests_properties(wayland_client PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 PROCESSORS 4
    RESOURCE_LOCK tv_whole_backend
    ENVIRONMENT "TV_WHOLE_HOST=${TV_WHOLE_DIR}/tellvane_windows;TV_WHOLE_BACKEND=${TV_WHOLE_BACKEND};TV_WAYLAND_OUT=${CMAKE_BINARY_DIR}/wayland-out")

  # The same with each client's sound on PipeWire's pulse server (a stock desktop's).
  add_test(NAME whole_client_pipewire COMMAND ${TV_NODE} ${CMAKE_SOURCE_DIR}/e2e/whole/whole.test.mjs)
  set_tests_properties(whole_client_pipewire PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
    RESOURCE_LOCK tv_whole_backend
    ENVIRONMENT "TV_WHOLE_SOUND=pipewire;TV_WHOLE_HOST=${TV_WHOLE_DIR}/tellvane_windows;TV_WHOLE_BACKEND=${TV_WHOLE_BACKEND};TV_WHOLE_OUT=${CMAKE_BINARY_DIR}/whole-out-pipewire")
endif()
