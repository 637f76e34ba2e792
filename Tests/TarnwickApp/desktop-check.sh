#!/usr/bin/env bash
# The application as an ordinary user sees it on a desktop: a private X
# server with a window manager (openbox), a compositor and a session bus,
# a home with a pip cache, Python bytecode and two identical files, all
# cold. It checks that:
# - the cleanup window, opened while it is checking, keeps the application
#   running when the check ends under the open "Run cleanup command now?"
#   alert, and runs nothing when the alert is cancelled;
# - the duplicates window does the same with its replace alert while a
#   scheduled check ends, and replaces nothing;
# - the panel, the welcome window and the settings window are held to their
#   size, so the window manager allows neither resizing nor maximising them
#   (the resizable cleanup window allows both);
# - a number typed into Cooldown is kept when the settings window is closed
#   with the window manager's Alt+F4, and one typed edit over a file changed
#   on disk raises one alert.
# Cleanup commands never run as root, so a start as root runs the check as
# the unprivileged test user.
# Usage: desktop-check.sh TARNWICK-APP [SCREENSHOT-DIR]
set -euo pipefail
# A step that fails outside fail() says which, before the cleanup runs.
trap 'echo "desktop-check: line $LINENO: $BASH_COMMAND failed" >&2' ERR
if [ "$(id -u)" -eq 0 ]; then
  exec setpriv --reuid=tarnwick-test --regid=tarnwick-test --clear-groups -- bash "$0" "$@"
fi
app=$1
shots=${2:-}

# Duplicates are replaced by clones, so the home lies on a test volume that
# clones (XFS with reflink, else btrfs); without one the check cannot run.
volume=${TARNWICK_TEST_XFS:-${TARNWICK_TEST_BTRFS:-}}
if [ -z "$volume" ]; then
  echo "desktop-check: neither TARNWICK_TEST_XFS nor TARNWICK_TEST_BTRFS names a volume that clones" >&2
  exit 1
fi
work=$(mktemp -d /tmp/tarnwick-desktop.XXXXXX)
volume_home=$(mktemp -d "$volume/desktop-home.XXXXXX")
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  stop_session
  rm -rf "$work" "$volume_home"
}
trap cleanup EXIT
# The steps so far, with the time, for a failure's report.
step() { echo "$(date -u +%H:%M:%S) $*" >>"$work/steps"; }
fail() {
  echo "desktop-check: $*" >&2
  shot "failure"
  [ -f "$work/steps" ] && cat "$work/steps" >&2
  for out in "$work/app.out" "$TARNWICK_SUPPORT_DIR/tarnwick.log"; do
    [ -f "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }
  done
  exit 1
}
source "$(dirname "$0")/../../scripts/xvfb-session.sh"

# A screenshot of the screen, kept where the caller asked when it may write there.
shot() {
  [ -n "$shots" ] && [ -w "$shots" ] || return 0
  import -window root "$shots/desktop-$1.png" 2>/dev/null || true
}

export HOME=$volume_home/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=$volume_home/support TZ=UTC
unset QT_QPA_PLATFORM
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME/.cache/pip/http" "$HOME/Documents/project/__pycache__" "$XDG_RUNTIME_DIR" "$TARNWICK_SUPPORT_DIR" "$work/bin"
chmod 700 "$XDG_RUNTIME_DIR"
head -c 3000000 /dev/urandom >"$HOME/.cache/pip/http/wheel-1"
head -c 2000000 /dev/urandom >"$HOME/.cache/pip/http/wheel-2"
echo 'print("hello")' >"$HOME/Documents/project/module.py"
head -c 50000 /dev/urandom >"$HOME/Documents/project/__pycache__/module.cpython-311.pyc"
head -c 2500000 /dev/urandom >"$HOME/Documents/first.bin"
cp --reflink=never "$HOME/Documents/first.bin" "$HOME/Documents/second.bin"
find "$HOME" -exec touch -h -d '20 days ago' {} +
# The pip the cleanup window finds along PATH: it only leaves a mark.
printf '#!/bin/sh\ntouch "%s/pip-ran"\n' "$work" >"$work/bin/pip"
chmod +x "$work/bin/pip"
export PATH="$work/bin:$PATH"
# One file a minute: the first scan, which checks the cleanup suggestions
# as it goes, lasts a few of the engine's one-minute ticks. The duplicates
# are looked for anew every 86 s, once there was no input for a minute.
printf '{"version": 7, "idleMinutes": 1, "filesPerMinute": 1, "dedupRescanDays": 0.001}\n' >"$TARNWICK_SUPPORT_DIR/settings.json"
log=$TARNWICK_SUPPORT_DIR/tarnwick.log

start_xvfb "$work" 1366x768x24 || fail "Xvfb did not start"
start_desktop "$work" notray || fail "the desktop did not start"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
alive() { kill -0 "$app_pid" 2>/dev/null || fail "the application ended: $(cat "$work/app.out")"; }

# Clicks at (X, Y) of a window's own area: xdotool's geometry counts the
# window manager's frame in, the absolute corner does not.
click_in() {
  local info x y
  info=$(xwininfo -id "$1") || return 1
  x=$(echo "$info" | awk '/Absolute upper-left X/ {print $4}')
  y=$(echo "$info" | awk '/Absolute upper-left Y/ {print $4}')
  xdotool mousemove $((x + $2)) $((y + $3)) click 1
  sleep 0.3
  xdotool mousemove 0 0
}
# The middle of the first 24-pixel tile of colour #RRGGBB in a window's
# left 80 pixels, where the panel's rows have theirs.
tile_of() {
  import -window "$1" -crop 80x2000+0+0 -depth 8 txt:- 2>/dev/null | awk -v c="#$2" '
    index(toupper($0), c) { split($1, p, /[,:]/); at[p[1] "," p[2]] = 1; order[n++] = p[1] "," p[2] }
    END { for (i = 0; i < n; i++) { split(order[i], q, ","); if ((q[1] + 10) "," (q[2] + 10) in at) { print q[1] + 12, q[2] + 12; exit } } }'
}
# An alert the application opened after `before` was listed: alerts bear
# the application's name (which a search by name does not always find).
visible_windows() {
  local ids id
  for _ in 1 2 3; do ids=$(xdotool search --onlyvisible --name '' 2>/dev/null) && break; sleep 0.1; done
  for id in $ids; do [ "$(xdotool getwindowname "$id" 2>/dev/null)" = Tarnwick ] && echo "$id"; done
  return 0
}
new_windows() { comm -13 <(echo "$before") <(visible_windows | sort); }
first_new_window() { new_windows | sed -n 1p | grep .; }
# Waits up to $1 seconds (as poll counts them) for such a window and prints
# the first.
await_new_window() { await_result "$1" first_new_window; }
# Fails unless the window manager allows no resizing and no maximising.
held() {
  local actions
  actions=$(xprop -id "$1" _NET_WM_ALLOWED_ACTIONS)
  if echo "$actions" | grep -E "_NET_WM_ACTION_(RESIZE|MAXIMIZE)" >/dev/null; then fail "$2 can be resized or maximised: $actions"; fi
}

# The welcome window and the panel of a first start: both held to size.
welcome=$(await_window 60 Tarnwick 380) || fail "no welcome window"
panel=$(await_window 60 Tarnwick 320) || fail "no panel"
settle 2
held "$welcome" "the welcome window"
held "$panel" "the panel"
xdotool windowfocus --sync "$welcome" key Return
wait_for 10 sh -c '! xdotool search --onlyvisible --name "^Tarnwick$" | while read -r id; do xwininfo -id "$id"; done | grep -q "Width: 380"' ||
  fail "the welcome window stayed"

# The cleanup window while the first scan still runs: pip's cache is listed
# (the walk of the cache folders ends at once), the scan ends minutes later.
wait_for 30 grep -q "targeted waste walk finished" "$log" || fail "the cache folders were not walked"
grep -q "scan finished" "$log" && fail "the scan ended before the check could open the window"
read -r x y <<<"$(tile_of "$panel" F08A24)"
[ -n "$x" ] || fail "no Cleanup Suggestions row in the panel"
click_in "$panel" "$x" "$y"
cleanup_window=$(await_window 20 "Cleanup Suggestions") || fail "no cleanup window"
settle 2
xprop -id "$cleanup_window" _NET_WM_ALLOWED_ACTIONS | grep _NET_WM_ACTION_MAXIMIZE_VERT >/dev/null ||
  fail "the resizable cleanup window cannot be maximised: the allowed actions are not read"
# "Package downloads", the one category, opens; Tab reaches its heading,
# then its item's Copy Command, then Run Now (Refresh is off while checking).
click_in "$cleanup_window" 300 160
settle 1
shot "cleanup-checking"
before=$(visible_windows | sort)
xdotool windowfocus --sync "$cleanup_window" key Tab Tab Tab space
alert=$(await_new_window 20) || fail "no alert after Run Now"
step "the command alert is up"
grep -q "scan finished" "$log" && fail "the scan ended before the alert opened"
shot "cleanup-alert"
wait_for 400 grep -q "scan finished" "$log" || fail "the scan did not end"
# The window reloads every 3 seconds while checking.
settle 8
alive
shot "cleanup-alert-after-check"
xdotool windowfocus --sync "$alert" key Escape
wait_for 10 sh -c "! xwininfo -id $alert | grep -q IsViewable" || fail "the alert stayed"
settle 2
alive
[ ! -e "$work/pip-ran" ] || fail "the cancelled command ran"
# The cleanup window lies over the panel: closed, the panel's rows are free.
xdotool windowfocus --sync "$cleanup_window" key alt+F4
wait_for 10 sh -c "! xwininfo -id $cleanup_window | grep -q IsViewable" || fail "Alt+F4 did not close the cleanup window"
xdotool windowactivate --sync "$panel" 2>/dev/null || true

# The duplicates window once the first check listed the two copies:
# Replace with Clones… asks, and the next check, due every 86 s once the
# computer has been idle a minute, ends under the alert.
wait_for 300 grep -q "duplicates: 1 groups" "$log" || fail "the first duplicate check found no group"
read -r x y <<<"$(tile_of "$panel" A154E6)"
[ -n "$x" ] || fail "no Duplicate Files row in the panel"
click_in "$panel" "$x" "$y"
duplicates_window=$(await_window 20 "Duplicate Files") || fail "no duplicates window"
settle 2
width=$(xwininfo -id "$duplicates_window" | awk '/Width:/ {print $2}')
height=$(xwininfo -id "$duplicates_window" | awk '/Height:/ {print $2}')
before=$(visible_windows | sort)
click_in "$duplicates_window" $((width - 90)) $((height - 30))
step "Replace with Clones clicked"
alert=$(await_new_window 20) || fail "no alert after Replace with Clones"
checks=$(grep -c "duplicates: 1 groups" "$log")
step "the replace alert is up"
shot "duplicates-alert"
wait_for 300 sh -c "[ \$(grep -c 'duplicates: 1 groups' '$log') -gt $checks ]" || fail "no check ended under the alert"
step "a check ended under the replace alert"
settle 3
alive
xdotool windowfocus --sync "$alert" key Escape
wait_for 10 sh -c "! xwininfo -id $alert | grep -q IsViewable" || fail "the alert stayed"
settle 2
alive
cmp -s "$HOME/Documents/first.bin" "$HOME/Documents/second.bin" || fail "a copy changed"
grep -q "replaced [1-9]" "$log" && fail "a copy was replaced"

# The settings window: held to its tab's size; a number typed into
# Cooldown and the window closed with Alt+F4 is kept.
settings_window() { window_named General 680; }
xdotool windowfocus --sync "$panel" key ctrl+comma
settings=$(await_result 30 settings_window) || fail "no settings window"
settle 2
held "$settings" "the settings window"
shot "settings"
# Cooldown's field: the first row under "When a file is cold", at its right end.
click_in "$settings" 570 251
xdotool key ctrl+a type 9
sleep 0.5
xdotool key alt+F4
wait_for 10 sh -c "! xwininfo -id $settings | grep -q IsViewable" || fail "Alt+F4 did not close the settings window"
wait_for 10 grep -q '"cooldownHours": 9' "$TARNWICK_SUPPORT_DIR/settings.json" ||
  fail "the typed cooldown was not kept: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"

# settings.json changed on disk, then a number typed and Return: one alert.
# The engine reads the file again at each minute's tick, and a tick between
# the change and the Return adopts it, leaving nothing to ask about. So the
# file changes just before the keys, and a try that a tick met (no alert, the
# typed number saved over the adopted file) is made once more.
outside_change() {
  python3 - "$TARNWICK_SUPPORT_DIR/settings.json" <<'EOF'
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["cooldownHours"] = 12
open(path, "w").write(json.dumps(settings, indent=2))
EOF
  outside=$(cat "$TARNWICK_SUPPORT_DIR/settings.json")
}
xdotool windowfocus --sync "$panel" key ctrl+comma
settings=$(await_result 30 settings_window) || fail "the settings window did not open again"
settle 2
# An alert, or the number saved without one.
answered() { [ -n "$(new_windows)" ] || grep -q "\"cooldownHours\": $typed" "$TARNWICK_SUPPORT_DIR/settings.json"; }
alerted=""
for typed in 7 5; do
  click_in "$settings" 570 251
  before=$(visible_windows | sort)
  outside_change
  xdotool key ctrl+a type "$typed"
  xdotool key Return
  wait_for 20 answered || fail "no alert over the file changed on disk, and $typed was not saved either: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"
  if [ -n "$(new_windows)" ]; then alerted=1; break; fi
  step "a tick adopted the changed file before $typed was saved: once more"
done
[ -n "$alerted" ] || fail "no alert over the file changed on disk"
settle 3
alerts=$(new_windows | wc -l)
shot "settings-alert"
[ "$alerts" -eq 1 ] || fail "$alerts alerts for one edit"
xdotool windowfocus --sync "$(new_windows | sed -n 1p)" key Escape
settle 2
[ -z "$(new_windows)" ] || fail "an alert is still open after the only answer"
[ "$(cat "$TARNWICK_SUPPORT_DIR/settings.json")" = "$outside" ] || fail "settings.json changed after Cancel"
[ ! -e "$TARNWICK_SUPPORT_DIR/settings.json.bak" ] || fail "settings.json was backed up after Cancel"
alive

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
if grep -q "AddressSanitizer\|runtime error" "$work/app.out"; then fail "sanitizer report"; fi
echo "desktop-check: alerts outlive the checks ending under them, fixed windows cannot be maximised, typed numbers kept on close, one alert per edit"
