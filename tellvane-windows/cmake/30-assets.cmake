# assets/: the embedded web assets (the front end's dist folder, Brotli-compressed at build time
# by the tv_assetpack packer) and the window icon.
pkg_check_modules(TV_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(TV_PNG REQUIRED IMPORTED_TARGET libpng)

set(TV_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/tellvane-frontend)
set(TV_FRONTEND_DIST ${TV_FRONTEND_DIR}/dist/windows)
set(TV_ASSETS_DEPENDS)

# Service addresses of the embedded front end: TV_API_BASE_STABLE, TV_REPORT_ENDPOINT, ... (the
# names in service_settings.cmake). With any of them set, the front end is built for this build
# directory with them; with none, the product embeds the bundle that scripts/build made.
include(${CMAKE_CURRENT_LIST_DIR}/frontend/service_settings.cmake)
# Front end builds of one build directory run one at a time (scripts/build's own may run beside
# them: the builds may overlap, see build.cmake).
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tv_frontend_build=1)
set(TV_SERVICE_ARGS)
foreach(name IN LISTS TV_SERVICE_SETTING_NAMES)
  set(TV_${name} "" CACHE STRING "Front end service setting ${name} (empty: the built-in value)")
  if(NOT TV_${name} STREQUAL "")
    list(APPEND TV_SERVICE_ARGS "-D${name}=${TV_${name}}")
  endif()
endforeach()

if(TV_SERVICE_ARGS AND EXISTS ${TV_FRONTEND_DIR}/node_modules/.bin/vite)
  set(TV_ASSETS_DIR ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
  file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS ${TV_FRONTEND_DIR}/src/* ${TV_FRONTEND_DIR}/public/*)
  add_custom_command(
    OUTPUT ${TV_ASSETS_DIR}/index.html
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${TV_ASSETS_DIR} -DFRONTEND_DIR=${TV_FRONTEND_DIR} ${TV_SERVICE_ARGS}
      -P ${CMAKE_CURRENT_LIST_DIR}/frontend/build.cmake
    DEPENDS ${frontend_sources} ${TV_FRONTEND_DIR}/index.html ${TV_FRONTEND_DIR}/vite.config.ts
      ${CMAKE_CURRENT_LIST_DIR}/frontend/build.cmake
    COMMENT "Building the front end with its service settings"
    JOB_POOL tv_frontend_build
    VERBATIM)
  set(TV_ASSETS_DEPENDS ${TV_ASSETS_DIR}/index.html)
elseif(TV_SERVICE_ARGS)
  message(FATAL_ERROR "service settings need the front end's packages (bash scripts/setup)")
elseif(EXISTS ${TV_FRONTEND_DIST}/index.html)
  set(TV_ASSETS_DIR ${TV_FRONTEND_DIST})
else()
  set(TV_ASSETS_DIR ${TV_HOST_TESTS}/assets/fixtures/dist)
endif()
set(TV_ICON_PNG ${CMAKE_CURRENT_LIST_DIR}/../icons/icon.png)
# The rest of the program's icon group (the window's icon in every size a dock may want).
set(TV_ICON_GROUP)
foreach(size IN ITEMS 16 24 48 64 256)
  list(APPEND TV_ICON_GROUP ${CMAKE_CURRENT_LIST_DIR}/../icons/${size}x${size}.png)
endforeach()

add_executable(tv_assetpack ${TV_HOST_SRC}/assets/assets_pack.cpp)
target_link_libraries(tv_assetpack PRIVATE PkgConfig::TV_BROTLI OpenSSL::Crypto Threads::Threads)

add_library(tv_assets STATIC ${TV_HOST_SRC}/assets/assets.cpp)
target_link_libraries(tv_assets PUBLIC tv_shell tv_util PkgConfig::TV_BROTLI PkgConfig::TV_PNG)

# Packs one folder into a library `name` (index + .incbin blob) linked with tv_assets; further
# arguments are files the packing waits for (a folder written during the build).
function(tv_embed_assets name dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(
    OUTPUT ${out}/assets_index.cpp ${out}/assets_blob.S ${out}/assets.bin
    COMMAND tv_assetpack ${dir} ${TV_ICON_PNG} ${out} ${TV_ICON_GROUP}
    DEPENDS tv_assetpack ${files} ${TV_ICON_PNG} ${TV_ICON_GROUP} ${ARGN}
    COMMENT "Packing web assets from ${dir}")
  set_source_files_properties(${out}/assets_blob.S PROPERTIES
    OBJECT_DEPENDS "${out}/assets.bin;${TV_ICON_PNG};${TV_ICON_GROUP}")
  add_library(${name} STATIC ${out}/assets_index.cpp ${out}/assets_blob.S)
  target_link_libraries(${name} PUBLIC tv_assets)
endfunction()

# The product's table.
tv_embed_assets(tv_assets_embedded ${TV_ASSETS_DIR} ${TV_ASSETS_DEPENDS})

if(TV_BUILD_TESTS)
  # Unit tests always run against the fixture folder, whatever the product embeds.
  tv_embed_assets(tv_assets_fixture ${TV_HOST_TESTS}/assets/fixtures/dist)
  add_executable(tv_assets_tests ${TV_HOST_TESTS}/assets/shell_assets_test.cpp)
  target_link_libraries(tv_assets_tests PRIVATE tv_assets_fixture tv_host_testsupport GTest::gtest_main)
  gtest_discover_tests(tv_assets_tests DISCOVERY_TIMEOUT 30)
endif()
