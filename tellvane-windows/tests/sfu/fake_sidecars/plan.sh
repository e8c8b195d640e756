#!/bin/sh
# Runs the next step of the plan in $TV_FAKE_SFU_PLAN (one step a line), keeping its place in
# $TV_FAKE_SFU_PLAN.runs. Steps: "exit N", "sleep S" (then exit 0), "hold" (reads standard
# input until it ends).
runs="$TV_FAKE_SFU_PLAN.runs"
n=$(cat "$runs" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$runs"
step=$(sed -n "${n}p" "$TV_FAKE_SFU_PLAN")
echo "fake sidecar run $n: $step" >&2
case "$step" in
  exit*) exit "${step#exit }" ;;
  sleep*) sleep "${step#sleep }"; exit 0 ;;
  *) exec cat > /dev/null ;;
esac
