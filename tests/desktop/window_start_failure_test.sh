#!/usr/bin/env bash
# A start that can't go on, in the window: the person is shown why (a
# dialog named "Dunmir could not start") rather than the window vanishing,
# and the program ends, failed, once they close it.
# Usage: window_start_failure_test.sh <program>
set -u
program="$1"
work="$(mktemp -d)"
xvfb_pid=""
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }

# A display of its own: the server picks a free number and says which, so
# tests or people starting displays at the same moment never share one.
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 1 300); do
  n="$(head -n 1 "$work/display" 2>/dev/null)"
  if [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$display" ] || fail "no display could be started"

# A village that can't be opened, with no daily copy to stand in.
mkdir -p "$work/home/Vorlen"
head -c 8192 /dev/urandom > "$work/home/Vorlen/vorlen.sqlite"
env -i DISPLAY="$display" HOME="$work/home" VORLEN_HOME="$work/home/Vorlen" \
  PATH=/usr/local/bin:/usr/bin:/bin VORLEN_BIND=127.0.0.1 "$program" \
  >"$work/out" 2>"$work/err" &
pid=$!

# A search ends at once, empty, when a window it looks at vanishes under it
# (the program's own windows come and go while it starts): it looks again
# until the dialog is found, for at most 90 seconds in all.
dialog=""
until=$((SECONDS + 90))
while [ -z "$dialog" ] && [ "$SECONDS" -lt "$until" ]; do
  dialog="$(DISPLAY="$display" timeout $((until - SECONDS)) xdotool search --sync --onlyvisible \
    --name '^Dunmir could not start$' 2>/dev/null | head -1)"
  [ -n "$dialog" ] || sleep 0.2
done
[ -n "$dialog" ] || fail "no dialog told the person why the start failed"
kill -0 "$pid" 2>/dev/null || fail "the program ended before the person read why"
grep -q "is damaged and no daily copy" "$work/err" || fail "stderr does not say why"

# "Close" spans the dialog's foot; with no window manager to give focus,
# the pointer presses it.
eval "$(DISPLAY="$display" xdotool getwindowgeometry --shell "$dialog")"
DISPLAY="$display" xdotool mousemove --sync "$((X + WIDTH / 2))" "$((Y + HEIGHT - 12))" \
  click 1 >/dev/null 2>&1
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then fail "the program did not end once the dialog was closed"; fi
wait "$pid"
status=$?
pid=""
[ "$status" -eq 1 ] || fail "the program ended with $status, not 1"
echo "ok"
