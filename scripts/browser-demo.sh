#!/usr/bin/env bash
# The remote browser on this machine's screen: chromium on a virtual display behind the
# stand-in server (server/browser/start-browser.sh), and bqcli showing it in a VNC viewer window
# (tigervnc's vncviewer) through our display plug-in. Use the page in that window; closing the
# viewer ends the session, and the browser with it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
  echo "The browser demo opens a window: it needs an X display, and DISPLAY is not set." >&2
  echo "Run it from a desktop session (or with DISPLAY naming a reachable X server)." >&2
  exit 1
fi
# The packages, the viewer and the browser's among them, are installed when missing.
scripts/deps.sh --browser
if ! xdpyinfo >/dev/null 2>&1; then
  echo "The browser demo cannot open the X display $DISPLAY (is it running, may we use it?)." >&2
  exit 1
fi

BUILD=build/release
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" \
  --target bqcli bqserver bq_screens bq_screens_scripted bqdisplay bqaudio bq_test_pki
TOP=$PWD

RUN=run/browser-demo
SRV=run/browser-demo-server
rm -rf "$RUN" "$SRV" && mkdir -p "$RUN/plugins" "$SRV"
cp "$BUILD/bqcli" "$BUILD/testdata/bq-all-certs.crt" "$BUILD/testdata/generic_client.pem" \
   "$BUILD/testdata/specific_client.pem" "$RUN/"
cp "$BUILD"/plugins/libbq*.so "$RUN/plugins/"
# At a terminal a person answers the login; otherwise the scripted module logs in as "plain"
# (no one-time code).
if [ -t 0 ] && [ -t 1 ]; then
  cp "$BUILD/screens.so" "$RUN/screens.so"
  echo "--- log in as plain (no one-time code) or demo (code 246810 by text message)"
else
  cp "$BUILD/screens_scripted.so" "$RUN/screens.so"
  printf '%s\n' "user: plain" "error_result: exit" > "$RUN/gui-script"
  export BQ_GUI_SCRIPT="$TOP/$RUN/gui-script"
fi

BROWSER_PID= SERVER_PID=
stop_all() {
  for pid in $SERVER_PID $BROWSER_PID; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

echo "--- the remote browser: Xvfb, chromium in kiosk mode and x11vnc ($SRV/browser)"
server/browser/start-browser.sh "$SRV/browser" > "$SRV/browser.log" 2>&1 &
BROWSER_PID=$!
for _ in $(seq 600); do
  grep -qx ready "$SRV/browser.log" && break
  kill -0 "$BROWSER_PID" 2>/dev/null || break
  sleep 0.1
done
grep -qx ready "$SRV/browser.log" || { cat "$SRV/browser.log"; echo "the browser did not start" >&2; exit 1; }
VNC_PORT=$(sed -n 's/^vnc 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$SRV/browser.log")
cat "$SRV/browser.log"

# The server's browser configuration: display 0 is relayed to that x11vnc. The client's files
# are the built ones, so the login goes straight to the session.
sed "s/VNC_PORT/$VNC_PORT/" server/browser/bqserver.json > "$SRV/bqserver.json"
mkdir -p "$SRV/client-files" "$SRV/plugins" "$SRV/downloads" "$SRV/uploads"
cp "$BUILD/bqcli" "$SRV/client-files/bqcli"
cp "$BUILD"/plugins/libbq*.so "$SRV/plugins/"
echo "--- bqserver (stand-in launch and session server) on localhost:47443"
"$BUILD/bqserver" --pki "$BUILD/testdata" --config "$SRV/bqserver.json" --port 47443 \
  < /dev/null > "$SRV/bqserver.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q "listening" "$SRV/bqserver.log" && break
  sleep 0.1
done
grep -q "listening" "$SRV/bqserver.log" || { cat "$SRV/bqserver.log"; echo "bqserver did not start" >&2; exit 1; }

echo "--- bqcli: the viewer window opens on $DISPLAY; close it to end the session"
(cd "$RUN" && BQ_MULTIPLE_INSTANCE=1 BQ_UPDATE_CONTROL=none \
   BQ_DISPLAY_AGENT='exec:vncviewer -SecurityTypes None -AlertOnFatalError=0 -ReconnectOnError=0 {host}::{port}' \
   BQ_AUDIO_SINK="file:$TOP/$RUN/sound.pcm" ./bqcli) || true
echo "--- the end of the session's log"
tail -n 8 "$RUN/session.log"
