#!/usr/bin/env bash
# Sets everything up and runs the client's main job on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

BUILD=build/release
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBQ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target bqcli

# The client works in its installation directory: give it one of its own.
RUN=run/demo
mkdir -p "$RUN"
cd "$RUN"
BQCLI="$OLDPWD/$BUILD/bqcli"
echo "--- bqcli --version"
"$BQCLI" --version
echo "--- bqcli --collect"
"$BQCLI" --collect
