#!/bin/sh
# Ends at once, as a sidecar that crashes during start-up.
exit 3
