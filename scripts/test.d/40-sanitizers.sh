# The unit tests again under the sanitizers (clang-16): AddressSanitizer with
# UndefinedBehaviorSanitizer ($TV_ASAN_DIR, preset asan), ThreadSanitizer for the threaded
# modules ($TV_TSAN_DIR, preset tsan). Only these executables are built. Tests that need real
# time or a real daemon (TURN, sound, keyring, browser, X) stay with the normal build: each entry
# is "build-relative executable[:gtest filter]". With --build-only it builds and stops (step 15
# runs it so in the background).
set -euo pipefail
cd "$TV_ROOT"
asan="${TV_ASAN_DIR:-$TV_ROOT/build-asan}"
tsan="${TV_TSAN_DIR:-$TV_ROOT/build-tsan}"

W=tellvane-windows
ASAN_TESTS=(
  "tellvane-sfu/tv_sfu_tests"
  "tellvane-sfu/rtc_transport_tests:-RtcTransport.ViewerInstanceGathersRelayCandidatesFromTurnOverUdpTcpAndTls"
  "tellvane-sfu/rtc_peer_tests"
  "tellvane-sfu/tv_sfu_process_tests"
  "$W/tv_util_tests" "$W/tv_config_tests" "$W/tv_version_tests" "$W/tv_log_tests" "$W/tv_panic_tests"
  "$W/tv_channel_tests" "$W/tv_first_run_tests" "$W/tv_shell_tests" "$W/tv_tray_tests" "$W/tv_report_tests"
  "$W/tv_instance_tests"
  "$W/tv_audio_wire_tests"
  "$W/tv_audio_ws_tests:-AudioWsServer.StreamsBothKindsAtTheRealRate:AudioWsServer.StalledReaderGetsGapsWithoutStallingTheSource"
  "$W/tv_win_tests" "$W/tv_process_watch_tests" "$W/tv_mix_tests"
  "$W/tv_loopback_tests:AppCaptureLoop.*:CaptureThreads.*:LoopbackActivation.*"
  "$W/tv_voice_chain_tests"
  "$W/tv_voice_mic_tests:EndpointNames.*:VoiceMicThread.*-VoiceMicThread.RemovedMicrophoneEndsTheThreadWithTheSystemsText:VoiceMicThread.StopBeforeTheLoopStillOpensAndDescribes"
  "$W/tv_update_tests"
  "$W/tv_sfu_bridge_tests"
)
# Options added for one executable: the crash-record tests raise fatal signals for the host's
# own handlers, which the sanitizer would otherwise take.
declare -A EXTRA_OPTIONS=(
  [tv_panic_tests]="handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"
)
# The threaded modules: fan-out, session, bridge supervisor, audio server, log.
TSAN_TESTS=(
  "tellvane-sfu/tv_sfu_tests"
  "$W/tv_sfu_bridge_tests:SfuBridgeSupervisor.*:SfuBridgeSpawn.*:SfuBridgeSidecar.*"
  "$W/tv_audio_ws_tests:-AudioWsServer.StreamsBothKindsAtTheRealRate:AudioWsServer.StalledReaderGetsGapsWithoutStallingTheSource"
  "$W/tv_log_tests"
)

symbolizer="$(command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$symbolizer}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$symbolizer}"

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
    local extra="${EXTRA_OPTIONS[$(basename "$exe")]:-}"
    (cd "$dir/$(dirname "$exe")" && ASAN_OPTIONS="$ASAN_OPTIONS${extra:+:$extra}" \
      timeout -k 10 600 "./$(basename "$exe")" --gtest_filter="$filter" >"$log" 2>&1) &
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

if [ "${1:-}" = --build-only ]; then
  build "$asan" asan "${ASAN_TESTS[@]}"
  build "$tsan" tsan "${TSAN_TESTS[@]}"
  exit 0
fi
source "$TV_ROOT/scripts/test.d/prebuild.inc"
prebuild_wait
build "$asan" asan "${ASAN_TESTS[@]}"
build "$tsan" tsan "${TSAN_TESTS[@]}"
status=0
run_all asan "$asan" "${ASAN_TESTS[@]}" || status=1
run_all tsan "$tsan" "${TSAN_TESTS[@]}" || status=1
exit $status
