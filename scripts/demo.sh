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
# At a terminal a person answers the dialogs; otherwise the scripted module does.
if [ -t 0 ] && [ -t 1 ]; then
  cp "$BUILD/screens.so" "$RUN/screens.so"
else
  cp "$BUILD/screens_scripted.so" "$RUN/screens.so"
  printf 'error_result: exit\n' > "$RUN/gui-script"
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
"$BUILD/bqserver" --pki "$BUILD/testdata" --config "$SRV/bqserver.json" --port 47443 \
  < /dev/null > "$RUN/bqserver.log" 2>&1 &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "update feed on" "$RUN/bqserver.log" && break
  sleep 0.1
done

# The client checks the update feed at start. Its certificates come from the system's
# authorities; OpenSSL's SSL_CERT_FILE makes it trust the test authority instead.
echo "--- bqcli pingtest: the update check against the server's feed (localhost:47444), then a"
echo "    session with the server, timestamp requests for 29 seconds"
(cd "$RUN" && BQ_MULTIPLE_INSTANCE=1 SSL_CERT_FILE="$TOP/$BUILD/testdata/ca.crt" \
  ./bqcli localhost 47443 pingtest)
if [ -n "${BQ_GUI_RECORD:-}" ]; then
  echo "--- the update notice, as the scripted GUI module recorded it"
  grep "ShowUpdateAvailable" "$RUN/gui-record" || echo "(none)"
fi
echo "--- the release notes the update check saved ($RUN/.notes)"
cat "$RUN/.notes" 2>/dev/null || echo "(none)"

echo "--- what the server saw"
cat "$RUN/bqserver.log"

echo "--- bqcli --collect (the machine-factor report)"
(cd "$RUN" && ./bqcli --collect)
