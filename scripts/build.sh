#!/usr/bin/env bash
# Bootstraps the dependencies, configures and builds tavro.
#   scripts/build.sh [BUILD_DIR] [ninja targets or options...]   (BUILD_DIR defaults to build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
shift || true
"$ROOT/scripts/bootstrap.sh" "$BUILD_DIR/deps.cmake"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# A translation unit that includes the database engine's header needs close to
# 1 GB to compile. Builds on one machine take turns (several build folders
# compiling at once exhaust memory), and without an explicit -j a build runs
# no more jobs than free gigabytes.
lock_dir=${TAVRO_DEPS_CACHE:-$HOME/.cache/tavro-deps}
mkdir -p "$lock_dir"
exec 9>"$lock_dir/.build.lock"
flock 9
jobs=()
if [[ " $* " != *" -j"* ]]; then
  avail_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
  cpus=$(nproc)
  n=$(( avail_gb < cpus ? avail_gb : cpus ))
  jobs=(-j "$(( n > 1 ? n : 1 ))")
fi
cmake --build "$BUILD_DIR" -- "${jobs[@]}" "$@"
