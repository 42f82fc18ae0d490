#!/usr/bin/env bash
# The product on this machine: chromium on the stand-in's Xvnc behind bqserver
# (server/browser/start-browser.sh), and bqcli showing it in our own viewer (bqviewer), which
# the display plug-in starts by itself when BQ_DISPLAY_AGENT is not set.
#
# On a desktop (a reachable DISPLAY, at a terminal) the person logs in through the desktop
# windows (user plain, or demo with the one-time code 246810) and uses the page in the viewer's
# window; closing it ends the session. Otherwise (CI, a server, </dev/null) the same road runs
# on a virtual display of its own for the person's side, where the demo answers the desktop
# windows with xdotool as a person would (user demo, the first way offered for the code), and
# writes screenshots of what the person saw into BQ_DEMO_SCREENS (default
# run/browser-demo/screens):
# the login window, the two code windows, the page in our viewer, the page after a click on
# its button.
# It builds in build/browser-demo for its own ports (launch 47643, session 47645), exits
# non-zero when the session or its picture fails, and stops everything it started on every way
# out.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$PWD

die() {
  echo "browser demo: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

LAUNCH_PORT=47643
FEED_PORT=47644
SESSION_PORT=47645
TIMEOUT=${BQ_DEMO_TIMEOUT:-180}
ATTENDED=
if [ -t 0 ] && [ -t 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then ATTENDED=1; fi

# The packages, the browser's and the viewer's among them, are installed when missing.
scripts/deps.sh --browser

BUILD=build/browser-demo
RUN=run/browser-demo
SRV=run/browser-demo-server
mkdir -p run
step "build ($BUILD, only what is out of date; log in run/browser-demo-build.log)"
{
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBQ_BUILD_BENCHMARKS=OFF \
    -DBQ_LAUNCH_HOST="localhost:$LAUNCH_PORT" -DBQ_UPDATE_HOST="localhost:$FEED_PORT" &&
    cmake --build "$BUILD" -j"$(nproc)" --target bqcli bqserver bq_screens bq_screens_gtk \
      bq_screens_scripted bqdisplay bqaudio bqviewer bq_test_pki
} >run/browser-demo-build.log 2>&1 ||
  { tail -n 40 run/browser-demo-build.log; die "the build failed (run/browser-demo-build.log)"; }

BROWSER= SERVER= CLIENT= DESK=
# Asks a process to end and waits for it, forcing it after ten seconds.
end_process() {
  kill "-$1" "$2" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$2" 2>/dev/null || true
  wait "$2" 2>/dev/null || true
}
stop_all() {
  trap '' INT TERM
  if [ -n "$CLIENT" ]; then end_process INT "$CLIENT"; fi
  for pid in $SERVER $BROWSER $DESK; do end_process TERM "$pid"; done
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

SCREENS=${BQ_DEMO_SCREENS:-$RUN/screens}
rm -rf "$RUN" "$SRV" "$SCREENS" && mkdir -p "$RUN/plugins" "$SCREENS" "$SRV"
cp "$BUILD/bqcli" "$BUILD/bqviewer" "$BUILD/testdata/bq-all-certs.crt" \
  "$BUILD/testdata/generic_client.pem" "$BUILD/testdata/specific_client.pem" "$RUN/"
cp "$BUILD/screens.so" "$BUILD/screens_gtk.so" "$RUN/"

step "the remote browser: chromium on Xvnc ($SRV/browser)"
server/browser/start-browser.sh "$SRV/browser" >"$SRV/browser.log" 2>&1 &
BROWSER=$!
for _ in $(seq 600); do
  grep -qx ready "$SRV/browser.log" && break
  kill -0 "$BROWSER" 2>/dev/null || break
  sleep 0.1
done
grep -qx ready "$SRV/browser.log" || { cat "$SRV/browser.log"; die "the browser did not start"; }
VNC_PORT=$(sed -n 's/^vnc 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$SRV/browser.log")

# The server's browser configuration on the demo's ports: display 0 is relayed to that Xvnc.
# The client's files are the built ones, so the login goes straight to the session.
sed -e "s/VNC_PORT/$VNC_PORT/" -e "s/47443/$LAUNCH_PORT/" -e "s/47445/$SESSION_PORT/g" \
  server/browser/bqserver.json >"$SRV/bqserver.json"
mkdir -p "$SRV/client-files" "$SRV/plugins" "$SRV/downloads" "$SRV/uploads"
cp "$BUILD/bqcli" "$SRV/client-files/bqcli"
cp "$BUILD"/plugins/libbq*.so "$SRV/plugins/"
step "bqserver (stand-in launch and session server) on localhost:$LAUNCH_PORT"
setsid "$BUILD/bqserver" --pki "$BUILD/testdata" --config "$SRV/bqserver.json" \
  </dev/null >"$SRV/bqserver.log" 2>&1 &
SERVER=$!
for _ in $(seq 100); do
  grep -q "listening" "$SRV/bqserver.log" && break
  kill -0 "$SERVER" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening" "$SRV/bqserver.log" || { cat "$SRV/bqserver.log"; die "bqserver did not start"; }

if [ -n "$ATTENDED" ]; then
  step "bqcli on $DISPLAY: log in as plain (no one-time code) or demo (code 246810 by text" \
    "message); the page opens in our viewer's window, and closing it ends the session"
  status=0
  (cd "$RUN" && BQ_MULTIPLE_INSTANCE=1 BQ_UPDATE_CONTROL=none \
    BQ_AUDIO_SINK="file:$TOP/$RUN/sound.pcm" ./bqcli 2>>bqcli-stderr.log) || status=$?
  grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" 2>/dev/null ||
    die "no session ran (bqcli status $status; $RUN/session.log)"
  echo "the end of the session's log:"
  tail -n 8 "$RUN/session.log"
  exit 0
fi

# Unattended: the person's desktop is a virtual display of our own.
step "the person's desktop: Xvfb ($RUN/desk)"
mkdir -p "$RUN/desk"
export XAUTHORITY="$TOP/$RUN/desk/xauth"
touch "$XAUTHORITY" && chmod 600 "$XAUTHORITY"
exec {displayfd}>"$RUN/desk/displayfd"
Xvfb -displayfd "$displayfd" -screen 0 1600x1000x24 -nolisten tcp -auth "$XAUTHORITY" \
  >"$RUN/desk/xvfb.log" 2>&1 &
DESK=$!
exec {displayfd}>&-
for _ in $(seq 200); do
  [ -s "$RUN/desk/displayfd" ] && break
  sleep 0.05
done
NUMBER=$(tr -dc '0-9' <"$RUN/desk/displayfd")
[ -n "$NUMBER" ] || die "Xvfb named no display"
export DISPLAY=":$NUMBER"
xauth -f "$XAUTHORITY" add "$DISPLAY" . "$(mcookie)"

step "bqcli on $DISPLAY: the desktop windows, answered as a person would"
(cd "$RUN" && BQ_MULTIPLE_INSTANCE=1 BQ_UPDATE_CONTROL=none \
  BQ_AUDIO_SINK="file:$TOP/$RUN/sound.pcm" exec ./bqcli) >"$RUN/bqcli.out" 2>&1 &
CLIENT=$!

# Waits until the client shows a visible window titled exactly $1 (other than $2), gives it the
# keyboard and prints its id.
focus_window() {
  local id deadline=$((SECONDS + 120))
  while kill -0 "$CLIENT" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      if [ "$id" != "${2:-}" ] && xdotool windowfocus --sync "$id" 2>/dev/null; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}
# Saves window $1 as $2 once it is drawn (more than a few colours).
shoot() {
  local colours
  for _ in $(seq 50); do
    if import -window "$1" "$2" 2>/dev/null; then
      colours=$(identify -format '%k' "$2" 2>/dev/null || echo 0)
      [ "${colours:-0}" -gt 8 ] && return 0
    fi
    sleep 0.1
  done
  return 1
}
LOGIN_SHOT="$SCREENS/login.png"
CHOICE_SHOT="$SCREENS/code-choice.png"
CODE_SHOT="$SCREENS/code-entry.png"
login=$(focus_window "Log in - Brisolt") || die "the login window did not open ($RUN/bqcli.out)"
shoot "$login" "$LOGIN_SHOT" || die "the login window was not drawn"
xdotool type --delay 20 demo
xdotool key Return
choice=$(focus_window "One-time code - Brisolt") || die "the window for the code's way did not open"
shoot "$choice" "$CHOICE_SHOT" || die "the code's way window was not drawn"
xdotool key Return
entry=$(focus_window "One-time code - Brisolt" "$choice") || die "the window for the code did not open"
shoot "$entry" "$CODE_SHOT" || die "the code window was not drawn"
xdotool type --delay 20 246810
xdotool key Return
START=$SECONDS

# The mean colour (r g b, 0-255) of an area WxH+X+Y of an image.
mean_colour() {
  convert "$1" -crop "$2" +repage -resize '1x1!' -format \
    '%[fx:int(255*r+0.5)] %[fx:int(255*g+0.5)] %[fx:int(255*b+0.5)]' info: 2>/dev/null
}
# Whether r g b ($1) is within 16 of each channel of $2 $3 $4.
near() {
  local r g b
  read -r r g b <<<"$1"
  [ -n "$b" ] && [ $((r > $2 ? r - $2 : $2 - r)) -le 16 ] &&
    [ $((g > $3 ? g - $3 : $3 - g)) -le 16 ] && [ $((b > $4 ? b - $4 : $4 - b)) -le 16 ]
}
# Waits until the viewer's window shows the block (where page.html puts it) in colour r g b,
# keeping the last screenshot as $1.
wait_for_block() {
  local shot=$1 deadline=$((SECONDS + 60))
  until [ $SECONDS -ge $deadline ]; do
    kill -0 "$CLIENT" 2>/dev/null || return 1
    # The window takes the remote desktop's size once the display runs.
    eval "$(xdotool getwindowgeometry --shell "$WINDOW")"
    if import -window "$WINDOW" "$shot" 2>/dev/null &&
      near "$(mean_colour "$shot" "$((WIDTH / 5))x$((HEIGHT / 4))+$((WIDTH / 10))+$((HEIGHT * 2 / 5))")" \
        "$2" "$3" "$4"; then
      return 0
    fi
    sleep 0.3
  done
  return 1
}

WINDOW=
for _ in $(seq $((TIMEOUT * 5))); do
  kill -0 "$CLIENT" 2>/dev/null || break
  WINDOW=$(xdotool search --onlyvisible --name '^Brisolt Remote Browser' 2>/dev/null | head -n 1) || true
  [ -n "$WINDOW" ] && break
  sleep 0.2
done
[ -n "$WINDOW" ] || { tail -n 20 "$RUN/bqcli.out"; die "our viewer's window did not open"; }
WIDTH=0 HEIGHT=0
PAGE="$SCREENS/page-in-viewer.png"
AFTER="$SCREENS/page-after-click.png"
wait_for_block "$PAGE" 30 80 200 || die "the viewer did not show the page's blue block ($PAGE)"
WAITED=$((SECONDS - START))
xdotool mousemove --window "$WINDOW" $((WIDTH * 81 / 100)) $((HEIGHT * 55 / 100)) click 1
wait_for_block "$AFTER" 230 120 10 || die "the click did not turn the block orange ($AFTER)"
echo "our viewer's window: \"$(xdotool getwindowname "$WINDOW")\", ${WIDTH}x${HEIGHT}"
echo "from Enter on the code to the page in the viewer: about $WAITED seconds"

# The page shows while the login's second stage still finishes; the session is the person's
# once bqcli says so.
deadline=$((SECONDS + 60))
until grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] && kill -0 "$CLIENT" 2>/dev/null ||
    die "the session did not start ($RUN/session.log)"
  sleep 0.2
done
echo "from Enter on the code to the session's start: about $((SECONDS - START)) seconds"
step "closing the viewer's window ends the session"
xdotool windowclose "$WINDOW"
deadline=$((SECONDS + 60))
while kill -0 "$CLIENT" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
status=0
wait "$CLIENT" || status=$?
CLIENT=
grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" ||
  die "no session ran (bqcli status $status; $RUN/session.log)"
[ "$status" = 0 ] || die "bqcli ended with status $status ($RUN/bqcli.out)"
tail -n 4 "$RUN/session.log"
step "screenshots (what the person saw)"
echo "  $LOGIN_SHOT  the login window"
echo "  $CHOICE_SHOT  the way for the one-time code"
echo "  $CODE_SHOT  the one-time code, before it is typed"
echo "  $PAGE  the stand-in's page (blue block) in our viewer"
echo "  $AFTER  the same page after a click on its button (orange block)"
