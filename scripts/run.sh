#!/usr/bin/env bash
# Sets up and builds what is missing, then starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/bin/quillmere-desktop "$@"
