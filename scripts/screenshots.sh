#!/usr/bin/env bash
# Makes docs/screenshots/*.png anew from the real program (the test build,
# whose public address is a loopback stand-in of the service), under Xvfb in
# a loopback-only network namespace. Fails, keeping the old pictures, when a
# state cannot be reached. Needs root (as the end-to-end tests do).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests >/dev/null
exec tests/e2e/isolated.sh /usr/bin/python3 tools/screenshots/make.py
