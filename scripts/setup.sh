#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (only what is missing), then
# configures and builds. Safe to run again.
#
#   scripts/setup.sh            the program, in build/
#   scripts/setup.sh --tests    also the test build, in build-test/, and npm packages
#   scripts/setup.sh --windows  the Windows cross build with its tests, in
#                               build-win/ (mingw-w64, Wine, tor.exe built by
#                               scripts/build-tor-win.sh, the transports by
#                               scripts/build-pt-win.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev nlohmann-json3-dev
  # the Tor program the resource folder ships, and the pluggable transports
  # beside it that Tor starts for bridges
  tor obfs4proxy snowflake-client
  # the Debian package (cpack: dpkg-shlibdeps)
  dpkg-dev file
)
test_packages=(
  libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-format
  xvfb xauth x11-utils xdotool openbox imagemagick
  dbus at-spi2-core libatk-adaptor python3-pyatspi python3-gi python3-dbus gir1.2-atspi-2.0 gir1.2-gtk-3.0
  chromium iproute2 util-linux mount strace procps
  # the page in the program's own engine (WebKitWebDriver; MiniBrowser comes with libwebkit2gtk-4.1-0)
  webkit2gtk-driver
  # the Debian package's checks
  lintian appstream desktop-file-utils man-db
  # the chat tests' spelling suggestions (enchant's hunspell dictionary), and a
  # notification daemon that draws on the test display for the screenshots
  hunspell-en-us dunst
  # the benchmark (bench/run.sh): its X pixel probe and the tor + curl anchor
  libx11-dev curl
)
windows_packages=(
  cmake ninja-build nlohmann-json3-dev googletest
  # the -posix thread model: the win32 one has no std::mutex or std::thread
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  # runs the tests and the build's helpers
  wine wine64
  # tor.exe from Debian's source packages
  dpkg-dev make perl
  # obfs4proxy.exe and snowflake-client.exe (scripts/build-pt-win.sh): Debian's
  # Go and the Go libraries the two programs import
  golang-1.19-go golang-1.19-src golang-snowflake-dev golang-goptlib-dev golang-siphash-dev
  golang-filippo-edwards25519-dev golang-gitlab-yawning-edwards25519-extra-dev
  golang-golang-x-crypto-dev golang-golang-x-net-dev golang-golang-x-sys-dev
  # the installer, and the shell tests' loopback-only namespace with its own X server
  # (the WebView2 SDK comes from NuGet through dotnet, which Debian does not ship:
  # without it the program and the installer are not built, see README)
  nsis xvfb xauth dbus iproute2 util-linux procps
  # the engine tier: the Chromium under the stand-in runtime, the private Tor network
  chromium tor
)
want=("${packages[@]}")
if [[ "${1:-}" == --tests ]]; then
  want+=("${test_packages[@]}")
  # The test command also builds and runs the Windows tier where Wine can run
  # it: one install for everything, before that build starts beside the tests.
  [[ $(uname -m) == x86_64 ]] && want+=("${windows_packages[@]}")
fi
[[ "${1:-}" == --windows ]] && want=("${windows_packages[@]}")

missing=()
for package in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == --windows ]]; then
  # The tests run under Wine with a prefix inside build-win/, made at configure time.
  # Warnings are errors in the builds the tests use, never in a user's build.
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQM_WERROR=ON
  cmake --build build-win -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))"
  exit 0
fi

if [[ "${1:-}" == --tests ]]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
  fi
  npm ci --no-audit --no-fund --loglevel=error
  # The test build reaches the service at a loopback server and at the test
  # network's onion service, and its built-in bridges are the test network's.
  cmake -S . -B build-test -G Ninja -DQM_WERROR=ON \
    -DQM_PUBLIC_URL=http://127.0.0.1:18080/app \
    -DQM_ONION_HOST="$(cat tests/fixtures/onion/hostname)" \
    -DQM_BRIDGES_FILE="$PWD/tests/fixtures/bridge/bridges.txt"
  cmake --build build-test -j"$(nproc)"
else
  cmake -S . -B build -G Ninja
  cmake --build build -j"$(nproc)"
fi
