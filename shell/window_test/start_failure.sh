#!/usr/bin/env bash
# The desktop program that cannot open its window (no display) says why on
# stderr ("Error: …") and exits non-zero.
#   start_failure.sh TALVOX_BIN
set -u
bin="$1"
err="$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$bin" 2>&1 >/dev/null)"
rc=$?
echo "exit status $rc; stderr: $err"
if [ "$rc" -eq 0 ]; then echo "a failed start exited 0" >&2; exit 1; fi
if [ "$rc" -eq 124 ]; then echo "the program did not end without a display" >&2; exit 1; fi
if ! grep -q '^Error: ' <<<"$err"; then echo "no \"Error: …\" line" >&2; exit 1; fi
