# Front end bundle, then host and sidecar with their tests; a compiler warning fails the build.
TV_CMAKE_ARGS="-DTV_WERROR=ON ${TV_CMAKE_ARGS:-}" exec bash "$TV_ROOT/scripts/build"
