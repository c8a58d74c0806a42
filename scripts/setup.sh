#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run qovaes,
# then configures and builds it in ./build.  Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
. scripts/packages.sh
install_missing "${host_packages[@]}"

if [ ! -f build/build.ninja ]; then
  meson setup build
fi
ninja -C build
