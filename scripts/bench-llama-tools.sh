#!/usr/bin/env bash
# Builds the engine's own embedding example (llama-embedding) and benchmark
# tool (llama-bench) for the embedding benchmark's reference figures: from the
# same pinned, checked bundle and with the same engine options as the library
# tavro links (scripts/bootstrap.sh), once, into a folder of the dependency
# cache. Benchmark-only: neither the build nor the tests need it.
#
#   scripts/bench-llama-tools.sh BUNDLE OUT_DIR "ENGINE FLAGS"
set -euo pipefail
BUNDLE=${1:?usage: bench-llama-tools.sh BUNDLE OUT_DIR FLAGS}
OUT=${2:?usage: bench-llama-tools.sh BUNDLE OUT_DIR FLAGS}
FLAGS=${3:?usage: bench-llama-tools.sh BUNDLE OUT_DIR FLAGS}
JOBS=${TAVRO_BUILD_JOBS:-$(nproc)}

[ -f "$OUT/.complete" ] && exit 0
[ -f "$BUNDLE" ] || { echo "bench-llama-tools: no engine bundle at $BUNDLE (run scripts/build.sh first)" >&2; exit 1; }
echo "bench-llama-tools: building llama-embedding and llama-bench (a few minutes, once)" >&2
rm -rf "$OUT" && mkdir -p "$OUT/bin"
git clone --quiet "$BUNDLE" "$OUT/src" 2>/dev/null
# shellcheck disable=SC2086
cmake -S "$OUT/src" -B "$OUT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release $FLAGS -DLLAMA_BUILD_COMMON=ON \
  -DLLAMA_BUILD_EXAMPLES=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_SERVER=OFF \
  >"$OUT/build.log" 2>&1 || { tail -40 "$OUT/build.log" >&2; exit 1; }
cmake --build "$OUT/build" -j "$JOBS" --target llama-embedding llama-bench >>"$OUT/build.log" 2>&1 \
  || { tail -40 "$OUT/build.log" >&2; exit 1; }
cp "$OUT/build/bin/llama-embedding" "$OUT/build/bin/llama-bench" "$OUT/bin/"
rm -rf "$OUT/build" "$OUT/src"
touch "$OUT/.complete"
