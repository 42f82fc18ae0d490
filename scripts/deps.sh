#!/usr/bin/env bash
# Installs the Debian packages bqcli needs, only when one is missing.
#   scripts/deps.sh          what building and running the client and the demo need
#   scripts/deps.sh --test   that, and the tools the tests and benchmarks add
#   scripts/deps.sh --browser   that, and the remote browser of the browser demo
set -euo pipefail

# GoogleTest is among the build's packages: configuring the project looks for it.
PACKAGES=(
  build-essential cmake pkg-config
  libprotobuf-dev protobuf-compiler
  libssl-dev openssl
  libpoco-dev
  libgtest-dev libgmock-dev
  util-linux
  # the desktop windows (screens_gtk.so)
  libgtk-3-dev libxml2-dev
  # our viewer (bqviewer)
  libgtk-vnc-2.0-dev
  # printing through CUPS
  libcups2-dev
)
# The remote browser behind bqserver and its viewer (scripts/browser-demo.sh).
# (The desktop windows' tests use its X server, xdotool and ImageMagick too.)
# Xvnc (tigervnc-standalone-server) is the remote browser's X server and VNC server at once, so
# that the viewer may resize the remote desktop; openbox keeps chromium at the screen's size.
BROWSER_PACKAGES=(xvfb xauth chromium tigervnc-standalone-server openbox tigervnc-viewer xdotool
                  xclip imagemagick x11-utils x11-apps)
TEST_PACKAGES=(
  libbenchmark-dev tinyproxy tmux
  # a CUPS scheduler for the printing tests
  cups
  # the test builds (scripts/test.sh)
  ninja-build ccache
  "${BROWSER_PACKAGES[@]}"
  # the click-to-pixels benchmark
  libx11-dev libxtst-dev
  # packaging: the .deb, the man page, the desktop entry, the launcher's checks
  dpkg-dev man-db groff-base desktop-file-utils shellcheck lintian
  # the display relay benchmark's outside yardsticks (TLS to TCP relays)
  stunnel4 socat
  # the fuzz targets (clang with libFuzzer)
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  # the dead-path tests drop a connection's packets inside their network namespace
  nftables
)

case "${1:-}" in
  "") ;;
  --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  --browser) PACKAGES+=("${BROWSER_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--test|--browser]" >&2; exit 2 ;;
esac

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
