#!/usr/bin/env bash
# Starts a private X server for the window tests: Xvfb on a free display number.
#   xvfb.sh DIR   -> DIR/xvfb.pid, output in DIR/xvfb.log; prints DISPLAY=:N
set -euo pipefail
dir=${1:?usage: xvfb.sh DIR}
mkdir -p "$dir"

for n in $(seq 90 140); do
  # A display is taken when its lock or socket exists.
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      break  # lost the race for this number; try the next one
    fi
    if [ -S "/tmp/.X11-unix/X$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
      echo "$pid" >"$dir/xvfb.pid"
      echo "DISPLAY=:$n"
      exit 0
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
echo "xvfb.sh: no free display for Xvfb (see $dir/xvfb.log)" >&2
exit 1
