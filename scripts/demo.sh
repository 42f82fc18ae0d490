#!/usr/bin/env bash
# The product on this machine: the stand-in's remote browser (chromium behind its VNC server)
# in our viewer's window, through bqcli and bqserver. This is scripts/browser-demo.sh (see
# there): on a desktop the person logs in through the desktop windows; without one
# (</dev/null, CI, a server) it runs on virtual displays and leaves screenshots of what a
# person would have seen in run/demo/screens/.
#
#   scripts/demo.sh              the remote browser (installs the browser's packages)
#   scripts/demo.sh --terminal   the road below instead, for machines without them
#
# --terminal: the client's main job from login to close: installs what running needs,
# builds what is out of date, makes the test certificates, lays out an installation folder,
# starts the stand-in service (bqserver) on ports of the demo's own and runs bqcli there.
#
# At a terminal the person answers the terminal module's prompts (user demo, one-time code
# 246810, the save and open prompts) and ends the session with Ctrl-C. Without one (a pipe, CI)
# the scripted module answers from a ready script, the demo closes the session from the
# server's console, and it prints what each side saw. Everything it starts it stops again.
#   BQ_DEMO_PORT_BASE=N  launch server on N, update feed on N+1, session server on N+2
#                        (default 47543; the tests use 47443 and 47444)
#   BQ_DEMO_TIMEOUT=S    unattended, how long one run of bqcli may take (default 180)
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$PWD

case "${1:-}" in
  "") BQ_DEMO_SCREENS=run/demo/screens exec scripts/browser-demo.sh ;;
  --terminal) ;;
  *) echo "usage: $0 [--terminal]" >&2; exit 2 ;;
esac

die() {
  echo "demo: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

BASE=${BQ_DEMO_PORT_BASE:-47543}
[[ "$BASE" =~ ^[0-9]+$ ]] && [ "$BASE" -ge 1024 ] && [ "$BASE" -le 65533 ] ||
  die "BQ_DEMO_PORT_BASE must be a number from 1024 to 65533, not '$BASE'"
LAUNCH_PORT=$BASE
FEED_PORT=$((BASE + 1))
SESSION_PORT=$((BASE + 2))
TIMEOUT=${BQ_DEMO_TIMEOUT:-180}
ATTENDED=
if [ -t 0 ] && [ -t 1 ]; then ATTENDED=1; fi

scripts/deps.sh

# The client is built for the demo's launch and update hosts, so the host it shows is the one it
# uses. A second run of the demo compiles nothing that is up to date.
BUILD=build/release
RUN=run/demo
SRV=run/demo-server
mkdir -p run
step "build ($BUILD, only what is out of date; log in run/demo-build.log)"
{
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBQ_BUILD_BENCHMARKS=OFF \
    -DBQ_LAUNCH_HOST="localhost:$LAUNCH_PORT" -DBQ_UPDATE_HOST="localhost:$FEED_PORT" &&
    cmake --build "$BUILD" -j"$(nproc)" --target bqcli bqserver bq_screens bq_screens_gtk \
      bq_screens_scripted bqdisplay bqaudio bqviewer display_test_agent bq_test_pki
} >run/demo-build.log 2>&1 || { tail -n 40 run/demo-build.log; die "the build failed (run/demo-build.log)"; }
echo "compiled $(grep -c 'Building C' run/demo-build.log || true) files"

# What the demo starts, stopped again on every way out (Ctrl-C included).
SERVER= WATCHER= CLIENT= INTERRUPTED=
# Sends signal to pid (a process group when negative) and waits for it, at most 15 seconds
# before it is killed.
stop() {
  kill "-$1" -- "$2" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 -- "$2" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "$2" 2>/dev/null || true
}
cleanup() {
  if [ -n "$WATCHER" ]; then stop TERM "$WATCHER"; fi
  if [ -n "$CLIENT" ]; then stop INT "$CLIENT"; fi
  # The server leads a process group of its own; the whole group goes.
  if [ -n "$SERVER" ]; then stop TERM "-$SERVER"; fi
  exec 3>&-
  rm -f "$RUN/console"
}
trap cleanup EXIT
trap 'exit 143' TERM
# Ctrl-C while bqcli runs is the person closing the session: bqcli ends it and logs its
# statistics, and the demo goes on to its summary. Elsewhere it ends the demo.
trap 'if [ -n "$CLIENT" ]; then INTERRUPTED=1; else exit 130; fi' INT

# The installation folder: the client, its GUI module, its certificates and an empty plugins/
# (the session server's manifest brings the plug-ins).
rm -rf "$RUN" && mkdir -p "$RUN/plugins" "$RUN/Downloads"
cp "$BUILD/bqcli" "$RUN/"
cp "$BUILD/testdata/bq-all-certs.crt" "$BUILD/testdata/generic_client.pem" \
  "$BUILD/testdata/specific_client.pem" "$RUN/"
echo "A file the person uploads through the console's request." >"$RUN/Downloads/upload-me.txt"
if [ -n "$ATTENDED" ]; then
  cp "$BUILD/screens.so" "$RUN/screens.so"
else
  cp "$BUILD/screens_scripted.so" "$RUN/screens.so"
  # The demo user's answers: the user name, a text message to its phone, the code, the paths
  # for the file dialogs; every notice is answered with quit.
  # Every run of bqcli reads the script from its start.
  {
    printf '%s\n' "user: demo" "oob_type: sms" "device: +1 555 0100" "code_result: success" \
      "code: 246810" "error_result: exit"
    echo "save_path: $TOP/$RUN/Downloads/hello.txt"
    echo "open_path: $TOP/$RUN/Downloads/upload-me.txt"
  } >"$RUN/gui-script"
  export BQ_GUI_SCRIPT="$TOP/$RUN/gui-script" BQ_GUI_RECORD="$TOP/$RUN/gui-record"
fi
step "installation folder $RUN: $(cd "$RUN" && echo bqcli screens.so *.crt *.pem plugins/)"
(cd "$RUN" && ./bqcli --version)

# The service's demo configuration on the demo's ports, with what the build made: our plug-ins
# (the session manifest), the client among the client files and as the mandatory upgrade.
rm -rf "$SRV" && cp -r server/demo "$SRV"
mkdir -p "$SRV/plugins" "$SRV/uploads" "$SRV/upgrade"
sed -i -e "s/\"port\": 47443/\"port\": $LAUNCH_PORT/" -e "s/47445/$SESSION_PORT/g" \
  -e "s/\"port\": 47444/\"port\": $FEED_PORT/" "$SRV/bqserver.json"
cp "$BUILD"/plugins/libbq*.so "$SRV/plugins/"
cp "$BUILD/bqcli" "$SRV/client-files/bqcli"
cp "$BUILD/bqcli" "$SRV/upgrade/bqcli"

step "bqserver: launch localhost:$LAUNCH_PORT, session localhost:$SESSION_PORT," \
  "update feed localhost:$FEED_PORT"
# Its console reads commands from a pipe this script holds open.
mkfifo "$RUN/console"
exec 3<>"$RUN/console"
setsid "$BUILD/bqserver" --pki "$BUILD/testdata" --config "$SRV/bqserver.json" \
  <"$RUN/console" >"$RUN/bqserver.log" 2>&1 &
SERVER=$!
answers() { (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in $LAUNCH_PORT $SESSION_PORT $FEED_PORT; do
  for _ in $(seq 100); do
    answers "$port" && break
    kill -0 "$SERVER" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$SERVER" 2>/dev/null || ! answers "$port"; then
    cat "$RUN/bqserver.log" >&2
    die "bqserver did not come up: nothing answers on port $port (its log is above)"
  fi
done
kill -0 "$SERVER" 2>/dev/null || die "bqserver ended: $(tail -n 3 "$RUN/bqserver.log")"

# The display plug-in relays to a local display agent: an echo agent, which leaves Ctrl-C to
# bqcli. The sound goes to a player that works here, or else into a file.
export BQ_DISPLAY_AGENT="exec:sh -c 'trap \"\" INT; exec \"\$0\" \"\$@\"' \
$TOP/$BUILD/plugins/display/display_test_agent {host} {port} echo"
player_works() { head -c 44100 /dev/zero | timeout 3 "$@" >/dev/null 2>&1; }
if [ -z "${BQ_AUDIO_SINK:-}" ]; then
  BQ_AUDIO_SINK="file:$TOP/$RUN/audio.pcm"
  if [ -n "$ATTENDED" ]; then
    if player_works pw-play --format=s16 --rate=44100 --channels=2 -; then
      BQ_AUDIO_SINK="exec:pw-play --format=s16 --rate=44100 --channels=2 -"
    elif player_works paplay --raw --format=s16le --rate=44100 --channels=2; then
      BQ_AUDIO_SINK="exec:paplay --raw --format=s16le --rate=44100 --channels=2"
    elif player_works aplay -q -t raw -f cd; then
      BQ_AUDIO_SINK="exec:aplay -q -t raw -f cd"
    fi
  fi
fi
export BQ_AUDIO_SINK
echo "display agent: echo; sound: ${BQ_AUDIO_SINK}"
[ -n "$ATTENDED" ] && echo "the plug-ins' own lines: $RUN/bqcli-stderr.log"

console() { echo "$*" >&3; }
server_says() { grep -qE "$1" "$RUN/bqserver.log"; }
# Waits until the server's log shows pattern; false after seconds.
wait_server() {
  local deadline=$((SECONDS + $2))
  until server_says "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Once a session runs, the console offers a download and asks for an upload; unattended it
# then closes the session as the service would ("close N 0": an intentional close).
transfers_then_close() {
  wait_server "the console names it [0-9]+" "$TIMEOUT" || return 0
  local n
  n=$(grep -oE "the console names it [0-9]+" "$RUN/bqserver.log" | tail -n 1 | grep -oE "[0-9]+$")
  # The demo's own hints wait until the progress window has closed, off the bar's row.
  local deadline=$((SECONDS + 60))
  until grep -q "GetNewSessionID returned" "$RUN/session.log" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || break
    sleep 0.2
  done
  sleep 2
  if [ -n "$ATTENDED" ]; then
    echo ">>> demo: the server offers hello.txt; Enter saves it to the folder shown"
    sleep 2
  fi
  console "download $n hello.txt"
  wait_server "download [0-9]+ (sent|declined)|cannot read" 600 || return 0
  if [ -n "$ATTENDED" ]; then
    echo ">>> demo: the server asks for a file; type upload-me.txt"
    sleep 2
  fi
  console "upload $n"
  wait_server "upload [0-9]+ (stored|declined|failed)" 600 || return 0
  if [ -n "$ATTENDED" ]; then
    echo ">>> demo: the session runs; press Ctrl-C to close it"
  else
    sleep 2
    console "close $n 0"
  fi
}

# One run of bqcli in its installation folder. Its update check trusts the test authority
# through OpenSSL's SSL_CERT_FILE. Unattended, a run that takes too long fails the demo.
client() {
  rm -f "$RUN/session.log"
  transfers_then_close &
  WATCHER=$!
  (
    cd "$RUN"
    # At a terminal the plug-ins' own lines (standard error) go to a file, off the prompts.
    if [ -n "$ATTENDED" ]; then exec 2>>bqcli-stderr.log; fi
    BQ_MULTIPLE_INSTANCE=1 SSL_CERT_FILE="$TOP/$BUILD/testdata/ca.crt" \
      XDG_DOWNLOAD_DIR="$TOP/$RUN/Downloads" exec ./bqcli
  ) &
  CLIENT=$!
  local deadline=$((SECONDS + TIMEOUT))
  while kill -0 "$CLIENT" 2>/dev/null; do
    if [ -z "$ATTENDED" ] && [ $SECONDS -ge $deadline ]; then
      die "bqcli did not end within $TIMEOUT seconds (BQ_DEMO_TIMEOUT)"
    fi
    sleep 0.2 || true # Ctrl-C ends the sleep too
  done
  local status=0
  wait "$CLIENT" || status=$?
  CLIENT=
  kill "$WATCHER" 2>/dev/null || true
  wait "$WATCHER" 2>/dev/null || true
  WATCHER=
  [ "$status" = 0 ] || die "bqcli ended with status $status"
}

# The first run repairs a missing client file from the launch server's manifest and the second
# installs the mandatory upgrade the session server orders; each ends with "The Brisolt client
# has been updated." and is started again, as a person would. The third logs in to a session.
step "bqcli: the update notice, then the login (user demo; one-time code 246810 by text" \
  "message to +1 555 0100); runs again after its files were updated"
for run in 1 2 3; do
  step "bqcli, run $run"
  client
  grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" && break
  [ -n "$INTERRUPTED" ] && die "interrupted before a session ran"
  [ "$run" = 3 ] && die "no session ran in three runs"
done
grep -q "Communication Statistics:" "$RUN/session.log" || die "the session ended without its statistics"

if [ -z "$ATTENDED" ]; then
  step "what the scripted GUI module was asked to show ($RUN/gui-record)"
  cat "$RUN/gui-record"
fi
step "the release notes the update check saved ($RUN/.notes)"
cat "$RUN/.notes" 2>/dev/null || echo "(none)"
step "the end of the session's log ($RUN/session.log)"
sed -n '/Session ended, exiting application/,$p' "$RUN/session.log"
step "what the server saw ($RUN/bqserver.log: its notes and the console's answers; every"
echo "    message in and out is there too)"
grep -vE '^bqserver: \[[a-z]+ [0-9]+\] (<-|->) ' "$RUN/bqserver.log" || true
step "files on disk"
ls -l "$RUN/Downloads" "$SRV/uploads" "$RUN/plugins" | sed 's/^/  /'
[ -f "$RUN/audio.pcm" ] && echo "  the sound sink got $(stat -c %s "$RUN/audio.pcm") bytes ($RUN/audio.pcm)"
# Unattended, both transfers must have arrived; at a terminal the person may have declined them.
if [ -z "$ATTENDED" ]; then
  cmp -s server/demo/downloads/hello.txt "$RUN/Downloads/hello.txt" ||
    die "the download did not arrive in $RUN/Downloads"
  ls "$SRV/uploads" | grep -q "upload-me.txt" || die "the upload did not arrive in $SRV/uploads"
fi

step "bqcli --collect (the machine-factor report)"
(cd "$RUN" && ./bqcli --collect)
