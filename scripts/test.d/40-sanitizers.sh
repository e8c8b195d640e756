# The unit tests again under the sanitizers (clang-16): AddressSanitizer with
# UndefinedBehaviorSanitizer ($TV_ASAN_DIR, preset asan), ThreadSanitizer for the threaded
# modules ($TV_TSAN_DIR, preset tsan). Only these executables are built. Tests that need real
# time or a real daemon (TURN, sound, keyring, browser, X) stay with the normal build: each entry
# is "build-relative executable[:gtest filter]".
set -euo pipefail
cd "$TV_ROOT"
asan="${TV_ASAN_DIR:-$TV_ROOT/build-asan}"
tsan="${TV_TSAN_DIR:-$TV_ROOT/build-tsan}"

ASAN_TESTS=(
  "tellvane-sfu/tv_sfu_tests"
  "tellvane-sfu/rtc_transport_tests:-RtcTransport.ViewerInstanceGathersRelayCandidatesFromTurnOverUdpTcpAndTls"
  "tellvane-sfu/rtc_peer_tests"
  "tellvane-sfu/tv_sfu_process_tests"
)
TSAN_TESTS=(
  "tellvane-sfu/tv_sfu_tests"
)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}"
export TSAN_SYMBOLIZER_PATH="$ASAN_SYMBOLIZER_PATH"

build() {  # build dir, preset, entries...
  local dir=$1 preset=$2
  shift 2
  [ -f "$dir/CMakeCache.txt" ] || cmake --preset "$preset" -B "$dir" >/dev/null
  local targets=()
  for e in "$@"; do targets+=("$(basename "${e%%:*}")"); done
  if ! cmake --build "$dir" -j"$TV_JOBS" --target "${targets[@]}" >"$dir/build.log" 2>&1; then
    grep -E 'error|FAILED' "$dir/build.log" | head -40
    echo "sanitizer build failed ($dir/build.log)"
    return 1
  fi
}

run_all() {  # label, build dir, entries...
  local label=$1 dir=$2
  shift 2
  local logs="$dir/sanitizer-logs" pids=() names=() e
  mkdir -p "$logs"
  for e in "$@"; do
    local exe="${e%%:*}" filter="*"
    [[ "$e" == *:* ]] && filter="${e#*:}"
    local log="$logs/$(basename "$exe").log"
    (cd "$dir/$(dirname "$exe")" && "./$(basename "$exe")" --gtest_filter="$filter" >"$log" 2>&1) &
    pids+=($!)
    names+=("$exe")
  done
  local failed=0 i
  for i in "${!pids[@]}"; do
    local log="$logs/$(basename "${names[$i]}").log"
    if wait "${pids[$i]}"; then
      echo "$label ${names[$i]}: $(grep -E '^\[  PASSED  \]' "$log" | head -1)"
    else
      echo "$label ${names[$i]}: FAILED ($log)"
      grep -E 'ERROR: |WARNING: ThreadSanitizer|runtime error|SUMMARY|\[  FAILED  \]' "$log" | head -20
      failed=1
    fi
  done
  return $failed
}

build "$asan" asan "${ASAN_TESTS[@]}"
build "$tsan" tsan "${TSAN_TESTS[@]}"
status=0
run_all asan "$asan" "${ASAN_TESTS[@]}" || status=1
run_all tsan "$tsan" "${TSAN_TESTS[@]}" || status=1
exit $status
