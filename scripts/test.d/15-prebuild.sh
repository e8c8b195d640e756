# Starts the sanitizer builds of step 40 and the fuzz targets of step 45 now, in the background
# at idle priority: they compile on the processors the C++ and page tests leave free, and never
# take one from them. Those steps wait for this build and then build whatever is still missing.
set -euo pipefail
cd "$TV_ROOT"
dir="$TV_ROOT/build-prebuild"
mkdir -p "$dir"
rm -f "$dir/status"
# Half the processors: the compilers' memory stays clear of the browsers the page tests start.
setsid env TV_JOBS=$(( ($(nproc) + 1) / 2 )) bash -c '
  chrt --idle 0 bash scripts/test.d/40-sanitizers.sh --build-only &&
    TV_FUZZ_BUILD_ONLY=1 chrt --idle 0 bash scripts/fuzz 0
  echo $? >"$1/status"' prebuild "$dir" >"$dir/log" 2>&1 </dev/null &
echo $! >"$dir/pid"
echo "sanitizer and fuzz builds started in the background ($dir/log)"
