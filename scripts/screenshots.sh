#!/usr/bin/env bash
# Makes docs/screenshots/*.png anew from the real program (the test build,
# whose public address is a loopback stand-in of the service), under Xvfb in
# a loopback-only network namespace. Fails, keeping the old pictures, when a
# state cannot be reached. Needs root (as the end-to-end tests do).
#   --windows  the Windows program's pictures instead: the engine tier's
#              build under Wine, on the WebView2 stand-in (x86-64 only)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --windows ]]; then
  shift
  scripts/setup.sh --windows >/dev/null
  win=$PWD/build-win
  exec env PYTHONPATH="$PWD/tests/win" QM_WV2_BIN="$win/tests/webview2/bin" QM_WIN_BIN="$win/bin" \
    QM_WINE=/usr/lib/wine/wine64 QM_WINEPREFIX_BASE="$win/wineprefix" QM_WINEPREFIX="$win/wineprefix-screenshots" \
    tests/e2e/isolated.sh /usr/bin/python3 tools/screenshots/windows.py "$@"
fi
scripts/setup.sh --tests >/dev/null
exec tests/e2e/isolated.sh /usr/bin/python3 tools/screenshots/make.py "$@"
