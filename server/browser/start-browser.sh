#!/usr/bin/env bash
# The remote browser behind bqserver: a virtual X display (Xvfb), chromium in kiosk mode on it
# showing page.html, and x11vnc serving that display to one viewer on a loopback port. bqserver
# relays a display index to it with the display source "tcp:127.0.0.1:PORT".
#
#   start-browser.sh WORKDIR [WIDTHxHEIGHT]
#
# WORKDIR (created if missing, emptied of our own files) holds the X authority, chromium's
# throwaway profile and the logs. On standard output it says, one line each:
#   display :N          the X display the browser runs on
#   vnc 127.0.0.1:PORT  where x11vnc listens
#   ready               all three run
# It stays in the foreground. x11vnc serves one connection: when the session's viewer goes
# (or on SIGTERM / SIGINT), chromium, x11vnc and Xvfb are ended and the script exits.
set -euo pipefail

WORK=${1:?usage: start-browser.sh WORKDIR [WIDTHxHEIGHT]}
GEOMETRY=${2:-1280x800}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
rm -rf "$WORK/profile" "$WORK/config" "$WORK/cache" "$WORK/xauth" "$WORK/displayfd" "$WORK/x11vnc.out"

for tool in Xvfb xauth chromium x11vnc; do
  command -v "$tool" >/dev/null || { echo "start-browser.sh: $tool is not installed" >&2; exit 2; }
done

XVFB= CHROMIUM= X11VNC=
# True while process $1 runs (an ended child not yet collected does not count).
running() {
  local state
  { read -r _ _ state _ <"/proc/$1/stat"; } 2>/dev/null || return 1
  [ "$state" != Z ]
}
# Asks a process to end and waits for it, forcing it after ten seconds.
end_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    running "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_all() {
  # A signal now must not cut the cleaning up short (and leave the X server behind).
  trap '' INT TERM
  trap - EXIT
  for pid in $CHROMIUM $X11VNC; do end_process "$pid"; done
  # The X server goes last: a client still alive loses its display and ends with it.
  if [ -n "$XVFB" ]; then end_process "$XVFB"; fi
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Only clients holding this cookie may use the display.
export XAUTHORITY="$WORK/xauth"
touch "$XAUTHORITY" && chmod 600 "$XAUTHORITY"
COOKIE=$(mcookie)

# Xvfb picks a free display number itself and writes it to the descriptor -displayfd names.
exec {displayfd}>"$WORK/displayfd"
Xvfb -displayfd "$displayfd" -screen 0 "${GEOMETRY}x24" -nolisten tcp -auth "$XAUTHORITY" \
  >"$WORK/xvfb.log" 2>&1 &
XVFB=$!
exec {displayfd}>&-
for _ in $(seq 200); do
  [ -s "$WORK/displayfd" ] && break
  kill -0 "$XVFB" 2>/dev/null || { cat "$WORK/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
NUMBER=$(tr -dc '0-9' <"$WORK/displayfd")
[ -n "$NUMBER" ] || { echo "start-browser.sh: Xvfb named no display" >&2; exit 1; }
export DISPLAY=":$NUMBER"
xauth -f "$XAUTHORITY" add "$DISPLAY" . "$COOKIE"
echo "display $DISPLAY"

WIDTH=${GEOMETRY%x*}
HEIGHT=${GEOMETRY#*x}
CHROMIUM_FLAGS=(
  --kiosk --user-data-dir="$WORK/profile" --window-position=0,0 --window-size="$WIDTH,$HEIGHT"
  --no-first-run --no-default-browser-check --disable-component-update
  --disable-background-networking --disable-sync --disable-translate --noerrdialogs
  --disable-gpu --disable-dev-shm-usage --password-store=basic
  --disable-features=Translate,MediaRouter
)
# Chromium refuses to run as root with its sandbox on. Only then is the sandbox switched off
# (and the warning bar about that switch hidden, so the page keeps its place on the screen);
# as any other user the browser keeps its sandbox.
if [ "$(id -u)" -eq 0 ]; then
  CHROMIUM_FLAGS+=(--no-sandbox --test-type)
fi
# Its settings, caches and crash reports stay in WORKDIR too.
XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  chromium "${CHROMIUM_FLAGS[@]}" "file://$HERE/page.html" >"$WORK/chromium.log" 2>&1 &
CHROMIUM=$!

# Loopback only, no password: the stand-in server is its one client. x11vnc picks a free port
# from 5900 up and prints it as PORT=N.
x11vnc -display "$DISPLAY" -auth "$XAUTHORITY" -localhost -nopw -once -noipv6 -quiet \
  -desktop "Brisolt remote browser" \
  -noxrecord -wait 10 -defer 10 >"$WORK/x11vnc.out" 2>"$WORK/x11vnc.log" &
X11VNC=$!
PORT=
for _ in $(seq 200); do
  PORT=$(sed -n 's/^PORT=\([0-9]*\)$/\1/p' "$WORK/x11vnc.out")
  [ -n "$PORT" ] && break
  kill -0 "$X11VNC" 2>/dev/null || { cat "$WORK/x11vnc.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$PORT" ] || { echo "start-browser.sh: x11vnc named no port" >&2; exit 1; }
echo "vnc 127.0.0.1:$PORT"
echo "ready"

# Runs until the viewer has gone (x11vnc ends after its one connection) or one part fails.
wait -n "$X11VNC" "$CHROMIUM" "$XVFB" || true
