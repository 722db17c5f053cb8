#!/usr/bin/env bash
# Bootstraps the dependencies, configures and builds tavro.
#   scripts/build.sh [BUILD_DIR] [ninja targets...]   (BUILD_DIR defaults to build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
shift || true
"$ROOT/scripts/bootstrap.sh" "$BUILD_DIR/deps.cmake"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -- "$@"
