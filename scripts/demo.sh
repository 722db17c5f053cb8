#!/usr/bin/env bash
# Builds tavro, indexes a folder, prints its status and asks it three
# questions (a search, the callers of a function, the impact of changing
# one); then opens the desktop app on the same data folder on a virtual
# display and saves a screenshot of its window to build/demo-desktop.png.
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
cd "$FOLDER"
"$TAVRO" status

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

# Three questions, each printed with its command line. For net/http the
# names are known ones; in another folder the function with the highest
# coupling rank stands in, and its name's words are the search.
ask() {
  printf '\n$ tavro'
  for word in "$@"; do
    case $word in *' '*) printf ' "%s"' "$word" ;; *) printf ' %s' "$word" ;; esac
  done
  printf '\n'
  "$TAVRO" "$@"
}
if [ -z "${1:-}" ]; then
  SEARCH="close idle connections"
  CALLERS=http.readCookies
  IMPACT=http.readRequest
else
  TOP=$("$TAVRO" --json rank coupling --limit 1 | sed -n 's/^ *"qname": "\(.*\)",$/\1/p' | head -n 1 || true)
  SEARCH=$(printf '%s' "${TOP##*.}" | sed 's/\([a-z0-9]\)\([A-Z]\)/\1 \2/g; s/_/ /g')
  CALLERS=$TOP
  IMPACT=$TOP
fi
if [ -n "$CALLERS" ]; then
  ask search "$SEARCH" --limit 3
  ask query callers "$CALLERS" --limit 5
  ask query impact "$IMPACT"
else
  echo "(no functions indexed: nothing to ask)"
fi
