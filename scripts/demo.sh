#!/usr/bin/env bash
# Builds tavro, indexes a folder and prints its status; then opens the desktop
# app on the same data folder on a virtual display and saves a screenshot of
# its window to build/demo-desktop.png.
#   scripts/demo.sh [FOLDER]
# FOLDER defaults to a copy of Go's net/http package from Debian's Go sources.
# The index lives in TAVRO_HOME (default: build/demo-home of this checkout).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/build.sh" "$ROOT/build" tavro tavro-desktop >/dev/null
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
(cd "$FOLDER" && "$TAVRO" status)

# The desktop on a virtual display: wait for its window, take a screenshot,
# end the program by its process id.
SHOT="$ROOT/build/demo-desktop.png"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  set -euo pipefail
  "$1" 2>/dev/null &
  pid=$!
  timeout 30 xdotool search --sync --name "^tavro$" >/dev/null
  sleep 1
  import -window root "$2"
  kill "$pid"
  wait "$pid" || true
' demo "$ROOT/build/programs/tavro-desktop/tavro-desktop" "$SHOT"
echo "desktop screenshot: $SHOT"
