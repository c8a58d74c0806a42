#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.  Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
meson test -C build --print-errorlogs --num-processes "$(nproc)" "$@"
