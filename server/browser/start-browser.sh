#!/usr/bin/env bash
# The remote browser behind bqserver: chromium in kiosk mode on Xvnc, an X server that is its
# own VNC server, serving that display to one viewer on a loopback port. The viewer may resize
# the remote desktop to its window (SetDesktopSize), and chromium follows. bqserver relays a
# display index to it with the display source "tcp:127.0.0.1:PORT".
#
#   start-browser.sh WORKDIR [WIDTHxHEIGHT]
#
# WORKDIR (created if missing, emptied of our own files) holds the X authority, chromium's
# throwaway profile and the logs. On standard output it says, one line each:
#   display :N          the X display the browser runs on
#   vnc 127.0.0.1:PORT  where Xvnc listens for its viewer
#   ready               both run
# It stays in the foreground. Xvnc serves one connection: when the session's viewer goes (or on
# SIGTERM / SIGINT), chromium and Xvnc are ended and the script exits.
set -euo pipefail

WORK=${1:?usage: start-browser.sh WORKDIR [WIDTHxHEIGHT]}
GEOMETRY=${2:-1280x800}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
rm -rf "$WORK/profile" "$WORK/config" "$WORK/cache" "$WORK/xauth" "$WORK/displayfd" "$WORK/xvnc.log"

for tool in Xvnc xauth mcookie openbox chromium; do
  command -v "$tool" >/dev/null || { echo "start-browser.sh: $tool is not installed" >&2; exit 2; }
done

XVNC= CHROMIUM= OPENBOX=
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
  for pid in $CHROMIUM $OPENBOX; do end_process "$pid"; done
  # The X server goes last: a client still alive loses its display and ends with it.
  if [ -n "$XVNC" ]; then end_process "$XVNC"; fi
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Only clients holding this cookie may use the display.
export XAUTHORITY="$WORK/xauth"
touch "$XAUTHORITY" && chmod 600 "$XAUTHORITY"
COOKIE=$(mcookie)

# Xvnc picks a free display number itself and writes it to the descriptor -displayfd names. Its
# VNC port is ours to choose: the first free one from 5900 up (Xvnc ends when it cannot bind).
# Loopback only, no password: the stand-in server is its one client.
PORT=5900
NUMBER=
while [ -z "$NUMBER" ]; do
  rm -f "$WORK/displayfd"
  exec {displayfd}>"$WORK/displayfd"
  Xvnc -displayfd "$displayfd" -geometry "$GEOMETRY" -depth 24 -nolisten tcp -auth "$XAUTHORITY" \
    -localhost -interface 127.0.0.1 -rfbport "$PORT" -SecurityTypes None \
    -desktop "Brisolt remote browser" -AcceptSetDesktopSize=1 -NeverShared=1 \
    -DisconnectClients=0 >"$WORK/xvnc.log" 2>&1 &
  XVNC=$!
  exec {displayfd}>&-
  for _ in $(seq 200); do
    grep -q "Listening for VNC connections" "$WORK/xvnc.log" && [ -s "$WORK/displayfd" ] && break
    running "$XVNC" || break
    sleep 0.05
  done
  if running "$XVNC" && grep -q "Listening for VNC connections" "$WORK/xvnc.log"; then
    NUMBER=$(tr -dc '0-9' <"$WORK/displayfd")
  elif grep -q "failed to bind socket" "$WORK/xvnc.log" && [ "$PORT" -lt 5999 ]; then
    wait "$XVNC" 2>/dev/null || true
    PORT=$((PORT + 1))
  else
    cat "$WORK/xvnc.log" >&2
    exit 1
  fi
done
[ -n "$NUMBER" ] || { echo "start-browser.sh: Xvnc named no display" >&2; exit 1; }
export DISPLAY=":$NUMBER"
xauth -f "$XAUTHORITY" add "$DISPLAY" . "$COOKIE"
echo "display $DISPLAY"

# A window manager keeps chromium's full-screen window at the screen's size when the viewer
# resizes the remote desktop.
openbox >"$WORK/openbox.log" 2>&1 &
OPENBOX=$!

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

echo "vnc 127.0.0.1:$PORT"
echo "ready"

# Runs until the viewer has gone (its connection closed), or one part fails.
while running "$XVNC" && running "$CHROMIUM"; do
  grep -q "Connections: closed" "$WORK/xvnc.log" && break
  sleep 0.2
done
