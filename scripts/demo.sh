#!/usr/bin/env bash
# Sets everything up and runs the client's main job on this machine: the stand-in server
# (bqserver) with the test certificates, and a bqcli run against it in an installation
# directory of its own. Then prints the machine-factor report.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

BUILD=build/release
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" \
  --target bqcli bqserver bq_screens bq_screens_scripted bqdisplay bqaudio bq_test_pki
TOP=$PWD

# The client works in its installation directory: give it one of its own.
RUN=run/demo
rm -rf "$RUN" && mkdir -p "$RUN/plugins"
cp "$BUILD/bqcli" "$RUN/"
cp "$BUILD/testdata/bq-all-certs.crt" "$BUILD/testdata/generic_client.pem" \
   "$BUILD/testdata/specific_client.pem" "$RUN/"
cp "$BUILD"/plugins/libbq*.so "$RUN/plugins/"
# At a terminal a person answers the dialogs; otherwise the scripted module does, with the demo
# user's answers: the user name, a text message to its phone, the code the server expects.
if [ -t 0 ] && [ -t 1 ]; then
  cp "$BUILD/screens.so" "$RUN/screens.so"
else
  cp "$BUILD/screens_scripted.so" "$RUN/screens.so"
  printf '%s\n' "user: demo" "oob_type: sms" "device: +1 555 0100" "code_result: success" \
    "code: 246810" "error_result: exit" > "$RUN/gui-script"
  export BQ_GUI_SCRIPT="$TOP/$RUN/gui-script" BQ_GUI_RECORD="$TOP/$RUN/gui-record"
fi

echo "--- bqcli --version"
(cd "$RUN" && ./bqcli --version)

# The server's demo configuration, completed with what the build made: the plug-ins it serves as
# the session manifest, the client among its client files and as the mandatory upgrade.
SRV=run/demo-server
rm -rf "$SRV" && cp -r server/demo "$SRV"
mkdir -p "$SRV/plugins" "$SRV/uploads" "$SRV/upgrade"
cp "$BUILD"/plugins/libbq*.so "$SRV/plugins/"
cp "$BUILD/bqcli" "$SRV/client-files/bqcli"
cp "$BUILD/bqcli" "$SRV/upgrade/bqcli"

echo "--- bqserver (stand-in launch and session server) on localhost:47443"
# Its console reads commands from standard input: a pipe this script holds open.
mkfifo "$RUN/console"
exec 3<>"$RUN/console"
"$BUILD/bqserver" --pki "$BUILD/testdata" --config "$SRV/bqserver.json" --port 47443 \
  < "$RUN/console" > "$RUN/bqserver.log" 2>&1 &
SERVER=$!
WATCHER=
trap 'kill $WATCHER $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "update feed on" "$RUN/bqserver.log" && break
  sleep 0.1
done
grep -q "update feed on" "$RUN/bqserver.log" || { cat "$RUN/bqserver.log"; echo "bqserver did not start" >&2; exit 1; }

# Once a session runs, let it relay display and audio for a few seconds, then end it from the
# server's console as the service would ("close N 0": an intentional close).
close_running_session() {
  for _ in $(seq 1200); do
    grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 5
  echo "sessions" >&3
  sleep 0.5
  local number
  number=$(grep -o 'ok sessions: \[[0-9]*' "$RUN/bqserver.log" | tail -1 | grep -o '[0-9]*$' || true)
  [ -n "$number" ] && echo "close $number 0" >&3
}

# The client checks the update feed at start. Its certificates come from the system's
# authorities; OpenSSL's SSL_CERT_FILE makes it trust the test authority instead.
client() {
  rm -f "$RUN/session.log"
  close_running_session &
  WATCHER=$!
  (cd "$RUN" && BQ_MULTIPLE_INSTANCE=1 SSL_CERT_FILE="$TOP/$BUILD/testdata/ca.crt" ./bqcli)
  kill $WATCHER 2>/dev/null || true
}
# The first run repairs a missing client file from the launch server's manifest and the second
# installs the mandatory upgrade the session server orders; each ends with "The Brisolt client
# has been updated." and is started again, as a person would. The third logs in to a session.
echo "--- bqcli: the update notice, then the login (user demo; one-time code 246810 by text"
echo "    message to +1 555 0100); runs again after its files were updated"
for run in 1 2 3; do
  echo "--- bqcli, run $run"
  client
  grep -q "GetNewSessionID returned LAUNCH_SUCCESS" "$RUN/session.log" && break
  [ "$run" = 3 ] && { echo "no session ran in three runs" >&2; exit 1; }
done
if [ -n "${BQ_GUI_RECORD:-}" ]; then
  echo "--- what the scripted GUI module was asked to show"
  cat "$RUN/gui-record"
fi
echo "--- the release notes the update check saved ($RUN/.notes)"
cat "$RUN/.notes" 2>/dev/null || echo "(none)"
echo "--- the end of the session's log"
tail -n 12 "$RUN/session.log"

echo "--- what the server saw"
cat "$RUN/bqserver.log"

echo "--- bqcli --collect (the machine-factor report)"
(cd "$RUN" && ./bqcli --collect)
