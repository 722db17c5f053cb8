#!/usr/bin/env bash
# tavro-desktop on a virtual display, driven by synthetic key presses: the
# palette switches the theme, and a restart comes up in the stored theme.
#   xvfb_desktop.sh TAVRO_DESKTOP TAVRO TAVRO_SQL
set -euo pipefail
desktop=$1 tavro=$2 sql=$3
work=$(mktemp -d /tmp/tavro-xvfb-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TAVRO_HOME=$work/home TAVRO_DB_KEY=$(printf '%064x' 7)
mkdir -p "$work/shop"
printf 'module example.com/shop\n\ngo 1.19\n' >"$work/shop/go.mod"
printf 'package main\n\nfunc Checkout() int { return 1 }\n\nfunc main() { Checkout() }\n' >"$work/shop/main.go"
"$tavro" index "$work/shop" >/dev/null 2>&1

# One session: start the program, wait for its window, send the keys given
# as arguments (xdotool words), save a screenshot, end the program.
session() {
  local shot=$1; shift
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    set -euo pipefail
    desktop=$1 shot=$2; shift 2
    "$desktop" 2>>"'"$work"'/stderr" &
    pid=$!
    wid=$(timeout 20 xdotool search --sync --name "^tavro$" | head -1)
    xdotool windowfocus --sync "$wid" || true
    sleep 0.5
    for step in "$@"; do
      case $step in
        type:*) xdotool type --delay 40 "${step#type:}" ;;
        *) xdotool key "$step" ;;
      esac
      sleep 0.3
    done
    sleep 0.5
    import -window root "$shot"
    kill "$pid"
    wait "$pid" || true
  ' session "$desktop" "$shot" "$@"
}

pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)]" info:; }

session "$work/light.png" ctrl+k type:toggle Return
theme=$("$sql" "SELECT value FROM app_settings WHERE key = 'theme'")
[ "$theme" = "dark" ] || { echo "theme after the palette: '$theme'"; cat "$work/stderr"; exit 1; }

session "$work/dark.png"
# The start page's surface inside the centred window: #eeece8 light, #1c1c1c dark.
after=$(pixel "$work/dark.png" 400 700)
[ "$after" -lt 60 ] || { echo "restart is not dark: red $after"; exit 1; }
if [ -n "${TAVRO_SCREENSHOT:-}" ]; then cp "$work/dark.png" "$TAVRO_SCREENSHOT"; fi
echo "theme switched by the palette and kept across a restart"
