# Every C++ test (GoogleTest through CTest). Tests start the daemons they need themselves.
exec ctest --test-dir "$TV_BUILD_DIR" --output-on-failure -j"$TV_JOBS" --timeout 600 --no-tests=error
