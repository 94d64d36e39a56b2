#!/usr/bin/env bash
# Opens the program's window on a virtual display (Xvfb) with a fresh data
# folder, waits for the interface to draw, takes a screenshot and stops.
#
#   scripts/screenshot.sh [program] [output.png]
#
# Defaults: build/desktop/dunmir and build/screenshot.png. Needs xvfb and
# imagemagick (scripts/setup.sh installs both). Exits non-zero when the
# window never appeared.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/desktop/dunmir}"
out="${2:-$here/build/screenshot.png}"
wait_s="${SCREENSHOT_WAIT:-12}"

home="$(mktemp -d)"
display=":$(( 90 + RANDOM % 800 ))"
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

# A port of its own, so a running copy of the program is not disturbed.
port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$home"
printf '[phone]\nport = %s\n' "$port" > "$home/settings.toml"

DISPLAY="$display" VORLEN_HOME="$home" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  "$program" >"$home/out.log" 2>&1 &
app_pid=$!

sleep "$wait_s"
if ! kill -0 "$app_pid" 2>/dev/null; then
  echo "screenshot: the program ended early:" >&2
  cat "$home/out.log" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
import -display "$display" -window root "$out"
echo "screenshot: $out"
