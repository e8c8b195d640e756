#!/bin/sh
# Never reads its input, and ignores its end: only a signal ends it.
exec sleep 300
