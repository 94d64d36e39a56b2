#!/usr/bin/env bash
# The desktop window's cost around the village tab: the real program's window
# on a virtual display (Xvfb, so WebKit renders in software), on a fresh data
# folder with the starter agents. It reads the memory (proportional set size)
# and the processor time of the program and every process it started
# (WebKit's web and network processes) on CHAT, on VILLAGE once the view has
# drawn and rested, and on CHAT again a minute and more after leaving
# VILLAGE, when the view has let its graphics go. The tabs are clicked with
# xdotool; nothing else drives the window.
#
#   bench/window_memory.sh [program]
#
# Default program: build/desktop/dunmir. Needs xvfb, xdotool and imagemagick
# (scripts/setup.sh installs them). Prints one line per step and a summary.
# Known limit: on some displays the clicks do not reach WebKit's view; the
# script then stops, saying which tab did not open, rather than read the
# wrong tab. Its screenshots go to $SHOTS (default /tmp).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${1:-$here/build/desktop/dunmir}"
draw_s="${VILLAGE_DRAW_S:-40}"
rest_s="${VILLAGE_REST_S:-10}"
away_s="${VILLAGE_AWAY_S:-75}"

for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "window_memory: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
display=":$(( 100 + RANDOM % 800 ))"
cleanup() {
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [ -S "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/home"
printf 'time_of_day = "day"\n[phone]\nport = %s\n' "$port" > "$work/home/settings.toml"
DISPLAY="$display" HOME="$work" VORLEN_HOME="$work/home" VORLEN_STARTERS=1 \
  "$program" >"$work/out.log" 2>&1 &
app_pid=$!

# The program and all its descendants.
family() {
  local todo=("$app_pid") out=()
  while [ "${#todo[@]}" -gt 0 ]; do
    local p="${todo[0]}"
    todo=("${todo[@]:1}")
    [ -d "/proc/$p" ] || continue
    out+=("$p")
    local kids
    kids="$(cat /proc/"$p"/task/*/children 2>/dev/null || true)"
    for k in $kids; do todo+=("$k"); done
  done
  echo "${out[@]}"
}

# A field of the family's smaps_rollup summed, in MB: Pss (proportional set
# size, shared pages counted once across it) or Rss (counted in each process).
smaps_mb() {
  local kb=0
  for p in $(family); do
    local v
    v="$(awk -v f="^$1:" '$0 ~ f {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
    kb=$(( kb + ${v:-0} ))
  done
  echo $(( kb / 1024 ))
}
memory_mb() { smaps_mb Pss; }
rss_mb() { smaps_mb Rss; }

# Processor time of the family so far, in clock ticks.
cpu_ticks() {
  local t=0
  for p in $(family); do
    local v
    v="$(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0)"
    t=$(( t + ${v:-0} ))
  done
  echo "$t"
}

# The share of one core the family used over the next $1 seconds, in percent.
cpu_percent() {
  local hz a b
  hz="$(getconf CLK_TCK)"
  a="$(cpu_ticks)"
  sleep "$1"
  b="$(cpu_ticks)"
  echo $(( (b - a) * 100 / (hz * $1) ))
}

# Clicks the tab whose label is $1, found by its place in the tab bar under
# the menu bar: CHAT first, VILLAGE second.
click_tab() {
  local win x y
  win="$(DISPLAY="$display" xdotool search --sync --onlyvisible --name '^Dunmir' | head -1)"
  eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$win")"
  y=$(( Y + ${TAB_Y:-64} ))
  case "$1" in
    CHAT) x=$(( X + ${TAB_CHAT_X:-47} )) ;;
    VILLAGE) x=$(( X + ${TAB_VILLAGE_X:-140} )) ;;
  esac
  # The window may swallow a click (the first one, which focuses it), so
  # the click is tried again until the tab bar has changed: the pointer is
  # moved, rests a moment, and the button is held briefly.
  local before after
  before="$work/tabs-before.png"
  after="$work/tabs-after.png"
  DISPLAY="$display" xdotool mousemove --sync "$(( X + 1200 ))" "$(( Y + 300 ))"
  sleep 0.5
  import -display "$display" -window root -crop 600x40+0+40 "$before" 2>/dev/null
  for _ in 1 2 3 4 5; do
    DISPLAY="$display" xdotool mousemove --sync "$x" "$y" sleep 0.3 mousedown 1 sleep 0.15 mouseup 1
    # The pointer leaves the tab bar, so that a hovered tab is not taken for a chosen one.
    DISPLAY="$display" xdotool mousemove --sync "$(( X + 1200 ))" "$(( Y + 300 ))"
    sleep 2
    import -display "$display" -window root -crop 600x40+0+40 "$after" 2>/dev/null
    diff_px="$(compare -metric AE "$before" "$after" null: 2>&1 || true)"
    # ImageMagick prints the count of differing pixels, perhaps with its share after it.
    if [ "${diff_px%% *}" != "0" ]; then
      return 0
    fi
  done
  echo "window_memory: clicking $1 changed nothing" >&2
  exit 1
}

shot() {
  import -display "$display" -window root "$work/$1.png" 2>/dev/null && cp "$work/$1.png" "${SHOTS:-/tmp}/window-memory-$1.png" || true
}

sleep 15
kill -0 "$app_pid" 2>/dev/null || { echo "window_memory: the program ended early:" >&2; cat "$work/out.log" >&2; exit 1; }
# The short tour covers a fresh village: Escape closes it.
win="$(DISPLAY="$display" xdotool search --sync --onlyvisible --name '^Dunmir' | head -1)"
DISPLAY="$display" xdotool windowfocus --sync "$win" key Escape
sleep 2
chat_mb="$(memory_mb)"
chat_rss="$(rss_mb)"
chat_cpu="$(cpu_percent "$rest_s")"
shot chat
echo "chat:            ${chat_mb} MB (RSS ${chat_rss} MB), ${chat_cpu} % of a core at rest"

click_tab VILLAGE
sleep "$draw_s"
village_mb="$(memory_mb)"
village_rss="$(rss_mb)"
village_cpu="$(cpu_percent "$rest_s")"
shot village
echo "village at rest: ${village_mb} MB (RSS ${village_rss} MB), ${village_cpu} % of a core"

click_tab CHAT
sleep 5
left_mb="$(memory_mb)"
echo "chat just after: ${left_mb} MB"
sleep "$away_s"
away_mb="$(memory_mb)"
away_rss="$(rss_mb)"
away_cpu="$(cpu_percent "$rest_s")"
shot away
echo "chat $(( away_s + 5 )) s after: ${away_mb} MB (RSS ${away_rss} MB), ${away_cpu} % of a core"
echo "summary: chat ${chat_mb} MB · village ${village_mb} MB · back on chat ${away_mb} MB (${away_mb}−${chat_mb} = $(( away_mb - chat_mb )) MB)"
