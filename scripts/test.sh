#!/usr/bin/env bash
# Bootstraps the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR]   (defaults to build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
"$ROOT/scripts/build.sh" "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 900
