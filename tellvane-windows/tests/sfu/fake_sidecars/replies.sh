#!/bin/sh
# Writes sidecar replies (candidate before answer), a blank line, a malformed line and a log
# line, then waits for standard input to end.
printf '%s\n' '{"type":"producerCandidate","candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}}'
printf '%s\n' '{"type":"producerAnswer","answer":{"type":"answer","sdp":"v=0\r\n"}}'
printf '   \n'
printf '%s\n' '{"type":"Nope"}'
printf '%s\r\n' 'sfu: ready, reading control messages from stdin' >&2
exec cat > /dev/null
