#!/bin/sh
# One reply line, then exits without reading its input.
printf '%s\n' '{"type":"producerState","state":"connected"}'
exit 0
