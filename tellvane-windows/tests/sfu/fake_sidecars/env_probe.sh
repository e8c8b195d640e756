#!/bin/sh
# Reports its environment probe, working folder, whether descriptor $TV_PROBE_FD was inherited
# and its argument count.
echo "probe=$TV_PROBE"
echo "cwd=$(pwd)"
if [ -e "/proc/$$/fd/$TV_PROBE_FD" ]; then echo "fd=inherited"; else echo "fd=closed"; fi
echo "args=$#"
