#!/usr/bin/env bash
# Builds tavro, indexes a folder and prints its status.
#   scripts/demo.sh [FOLDER]
# FOLDER defaults to a copy of Go's net/http package from Debian's Go sources.
# The index lives in TAVRO_HOME (default: build/demo-home of this checkout).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/build.sh" "$ROOT/build" tavro >/dev/null
TAVRO="$ROOT/build/programs/tavro/tavro"
export TAVRO_HOME=${TAVRO_HOME:-$ROOT/build/demo-home}

FOLDER=${1:-}
if [ -z "$FOLDER" ]; then
  FOLDER="$ROOT/build/demo-workspace"
  if [ ! -d "$FOLDER" ]; then
    mkdir -p "$FOLDER"
    cp -r /usr/share/go-1.19/src/net/http/. "$FOLDER/"
  fi
fi

"$TAVRO" index "$FOLDER"
cd "$FOLDER" && "$TAVRO" status
