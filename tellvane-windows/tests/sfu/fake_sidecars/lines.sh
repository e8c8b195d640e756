#!/bin/sh
# Output in the shapes the line readers must split: LF, CR LF, a lone CR, a last line without
# a terminator; then a non-zero exit.
printf 'one\ntwo\r\nthree\rfour' 
printf 'err one\r\n   \n' >&2
exit 3
