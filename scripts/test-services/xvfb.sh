#!/usr/bin/env bash
# Starts a private X server for the window tests: Xvfb on a free display number.
#   xvfb.sh DIR   -> DIR/xvfb.pid, output in DIR/xvfb.log; prints DISPLAY=:N
set -euo pipefail
dir=${1:?usage: xvfb.sh DIR}
mkdir -p "$dir"

# The server picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
  3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/xvfb.pid"

for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "xvfb.sh: Xvfb ended at start (see $dir/xvfb.log)" >&2
    exit 1
  fi
  n=$(tr -dc '0-9' <"$dir/xvfb.display" 2>/dev/null || true)
  if [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
    echo "DISPLAY=:$n"
    exit 0
  fi
  sleep 0.1
done
kill "$pid" 2>/dev/null || true
echo "xvfb.sh: Xvfb did not answer (see $dir/xvfb.log)" >&2
exit 1
