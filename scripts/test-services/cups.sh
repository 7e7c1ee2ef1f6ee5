#!/usr/bin/env bash
# Starts a private CUPS spooler for the tests: configuration, spool and logs under DIR,
# reachable only through DIR/cups.sock. Prints CUPS_SERVER=... once it answers.
# Each further argument is one more cupsd.conf line, after the defaults (a later directive wins).
set -euo pipefail
# The spooler and its admin tools are in /usr/sbin, which a normal user's PATH lacks.
PATH="$PATH:/usr/sbin:/sbin"
dir=$(cd "${1:?usage: cups.sh DIR [cupsd.conf line...]}" && pwd)
shift
root="$dir/cups"
mkdir -p "$root/spool/tmp" "$root/cache" "$root/state" "$root/log" "$root/ppd"
# Backends run as the unprivileged spooler user: let it reach the spool folder.
chmod 0711 "$dir" "$root"

# The spooler looks for backends under ServerBin: the system's programs plus a capture device.
# A backend whose mode gives others no access runs as root, so it can write the tests' folders.
bin="$root/bin"
mkdir -p "$bin/backend"
for sub in daemon filter monitor notifier cgi-bin driver; do
  [ -e "/usr/lib/cups/$sub" ] && ln -sfn "/usr/lib/cups/$sub" "$bin/$sub"
done
# A copy, not a link: the spooler runs only backends that its root owns, and in a normal user's
# namespace the system's files belong to a user the namespace does not have. Put in place by a
# rename, since a backend of a spooler started before in this folder may still be running it.
cp /usr/lib/cups/backend/socket "$bin/backend/.socket.$$"
mv -f "$bin/backend/.socket.$$" "$bin/backend/socket"
# The tests' printer: device "kpcapture:/folder" stores each job's exact bytes as
# /folder/job-<id>.bin (written aside and renamed, so a file seen is complete).
cat >"$bin/backend/kpcapture" <<'BACKEND'
#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct kpcapture "Unknown" "Byte capture for tests"'
  exit 0
fi
out="${DEVICE_URI#kpcapture:}"
[ -d "$out" ] || { echo "ERROR: no capture folder $out" >&2; exit 1; }
if [ -n "${6:-}" ]; then cat "$6"; else cat; fi >"$out/.job-$1.part" || exit 1
mv "$out/.job-$1.part" "$out/job-$1.bin"
BACKEND
chmod 0700 "$bin/backend/kpcapture"

cat >"$root/cupsd.conf" <<CONF
Listen $dir/cups.sock
Browsing Off
LogLevel warn
MaxJobs 0
PreserveJobHistory Yes
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
for line in "$@"; do printf '%s\n' "$line" >>"$root/cupsd.conf"; done

cat >"$root/cups-files.conf" <<CONF
ServerRoot $root
ServerBin $bin
RequestRoot $root/spool
CacheDir $root/cache
StateDir $root/state
TempDir $root/spool/tmp
ErrorLog $root/log/error_log
AccessLog $root/log/access_log
PageLog $root/log/page_log
FileDevice Yes
CONF

cupsd -t -c "$root/cupsd.conf" -s "$root/cups-files.conf" >"$root/log/check.txt" 2>&1 || {
  cat "$root/log/check.txt" >&2
  exit 1
}

cupsd -f -c "$root/cupsd.conf" -s "$root/cups-files.conf" \
  >"$root/log/stdout.txt" 2>"$root/log/stderr.txt" </dev/null &
pid=$!
echo "$pid" >"$dir/cups.pid"
# KP_SPOOLER_LIFELINE_FD names a pipe's read end whose write end only the spooler's owner holds:
# once the owner has ended, however it ended, a watcher ends the spooler too.
if [ -n "${KP_SPOOLER_LIFELINE_FD:-}" ]; then
  lifeline=$KP_SPOOLER_LIFELINE_FD
  (
    cat <&"$lifeline" >/dev/null 2>&1 || true
    # Still this spooler (or the starter's child about to become it), not a process that took
    # its number since: its command line names this folder.
    line=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)
    case "$line" in *"$dir"*) kill "$pid" 2>/dev/null || true ;; esac
  ) </dev/null >/dev/null 2>&1 &
fi

# Wait (at most 10 s) until the spooler answers on its socket.
for _ in $(seq 1 100); do
  if CUPS_SERVER="$dir/cups.sock" lpstat -r >/dev/null 2>&1; then
    echo "CUPS_SERVER=$dir/cups.sock"
    exit 0
  fi
  sleep 0.1
done
echo "cups.sh: cupsd did not answer on $dir/cups.sock" >&2
cat "$root/log/stderr.txt" "$root/log/error_log" >&2 2>/dev/null || true
exit 1
