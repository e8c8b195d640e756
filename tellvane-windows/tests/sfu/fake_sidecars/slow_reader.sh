#!/bin/sh
# Starts reading its input only after half a second, and copies it to $TV_FAKE_SFU_OUT.
sleep 0.5
exec cat > "$TV_FAKE_SFU_OUT"
