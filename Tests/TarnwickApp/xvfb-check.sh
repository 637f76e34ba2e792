#!/usr/bin/env bash
# The application on a desktop without a tray (openbox, the xcompmgr
# compositor and a session bus, no tray host): it starts with a fresh support
# folder, shows its window fallback, compresses nothing in dry
# run, makes a second start show it and exit 0, pauses on a click of the
# popover's pause switch, opens the settings window from the popover, whose
# tabs turn with Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PageDown and Ctrl+PageUp, where a
# click on the dry-run switch (confirmed) ends dry run so that the engine's
# next batch compresses, where "+" in Scope opens a folder chooser above the
# settings window whose folder reaches settings.json, and quits on request
# with an empty journal and status 0. The screen is 1366x768: the panel and
# the settings window keep fixed sizes that fit it. The home folder lies on the btrfs test volume when there is one
# (TARNWICK_TEST_BTRFS; under CI it must be there), since only btrfs
# compresses. Then a few starts in a row of the application on a desktop with
# a tray and on one without, and of `tarnwick watch` with DISPLAY set, none
# of which may crash.
# Usage: xvfb-check.sh TARNWICK-APP [SCREENSHOT-DIR [TARNWICK]]
set -euo pipefail
app=$1
shots=${2:-}
cli=${3:-}

work=$(mktemp -d /tmp/tarnwick-xvfb.XXXXXX)
if [ -n "${TARNWICK_TEST_BTRFS:-}" ]; then
  volume_home=$(mktemp -d "$TARNWICK_TEST_BTRFS/xvfb-home.XXXXXX")
elif [ -n "${CI:-}" ]; then
  echo "xvfb-check: TARNWICK_TEST_BTRFS is not set" >&2
  exit 1
else
  volume_home=""
fi
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work" ${volume_home:+"$volume_home"}; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT

fail() { echo "xvfb-check: $*" >&2; [ -f "$work/app.out" ] && cat "$work/app.out" >&2; [ -f "$TARNWICK_SUPPORT_DIR/tarnwick.log" ] && cat "$TARNWICK_SUPPORT_DIR/tarnwick.log" >&2; exit 1; }

export HOME=${volume_home:-$work}/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=${volume_home:-$work}/support TZ=UTC
unset QT_QPA_PLATFORM
# On a real display the desktop's libraries (session bus, ICU loaded and
# unloaded by the X input method) keep blocks until exit that the leak check
# cannot even name; the offscreen suite checks our own code for leaks.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME/Documents" "$HOME/Pictures" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A cold, compressible file in a watched folder.
python3 -c 'import sys; sys.stdout.write("a cold line of plain text\n" * 40000)' >"$HOME/Documents/cold.txt"
touch -d '10 days ago' "$HOME/Documents/cold.txt"
cp -p "$HOME/Documents/cold.txt" "$work/cold.copy"
# No idle wait: the scripted clicks count as use of the keyboard and mouse.
mkdir -p "$TARNWICK_SUPPORT_DIR"
printf '{"version": 7, "idleMinutes": 0}\n' >"$TARNWICK_SUPPORT_DIR/settings.json"

start_xvfb "$work" 1366x768x24 || fail "Xvfb did not start"
start_desktop "$work" notray || fail "the desktop did not start"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!

log=$TARNWICK_SUPPORT_DIR/tarnwick.log
wait_for 60 grep -q "no system tray: the panel opens as a window" "$log" || fail "no window fallback"
wait_for 30 sh -c 'xwininfo -name Tarnwick | grep -q "IsViewable"' || fail "the panel window is not shown"
if [ -n "$shots" ]; then
  mkdir -p "$shots"
  sleep 2  # the first frame
  import -window root "$shots/xvfb-window-fallback.png"
fi

# A second start finds the journal held, asks the first to show, and exits 0.
second=0
timeout 60 "$app" >"$work/second.out" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "the second start failed (status $second): $(cat "$work/second.out")"
grep -q "second start: showing the panel" "$log" || fail "the first application was not asked to show"
kill -0 "$app_pid" || fail "the first application ended"

sleep 3
cmp -s "$HOME/Documents/cold.txt" "$work/cold.copy" || fail "a file changed in dry run"

# A click on the popover's pause switch (top right of its header card) pauses
# the engine through the settings file.
# The welcome window of the first start bears the same title; the popover is
# the one 320 wide.
window=""
for id in $(xdotool search --onlyvisible --name '^Tarnwick$'); do
  width=$(xwininfo -id "$id" | awk '/Width:/ {print $2}')
  if [ "$width" = 320 ]; then window=$id; fi
done
[ -n "$window" ] || fail "no popover window to click"
# Titled and closable only: a window manager cannot resize or maximise it.
hints=$(xprop -id "$window" WM_NORMAL_HINTS)
height=$(xwininfo -id "$window" | awk '/Height:/ {print $2}')
echo "$hints" | grep "minimum size: 320 by $height" >/dev/null && echo "$hints" | grep "maximum size: 320 by $height" >/dev/null ||
  fail "the panel's size is not fixed: $hints"
echo "clicking the pause switch of window $window (width $width)"
click_at "$window" $((width - 40)) 38
wait_for 30 grep -q '"paused": true' "$TARNWICK_SUPPORT_DIR/settings.json" || fail "the pause switch did not pause: $(cat "$TARNWICK_SUPPORT_DIR/settings.json" 2>/dev/null)"

# Resume, then open the settings window from the popover's "Settings…" row.
click_at "$window" $((width - 40)) 38
wait_for 30 grep -q '"paused": false' "$TARNWICK_SUPPORT_DIR/settings.json" || fail "the pause switch did not resume"
grep -q "compressed $HOME/Documents/cold.txt" "$log" && fail "compressed in dry run"
# Its shortcut, Ctrl+comma, reaches the row whatever the popover shows above it.
# Sets $settings to the settings window (General is its first tab).
open_settings() {
  xdotool windowfocus --sync "$window" key ctrl+comma
  wait_for 30 sh -c 'xdotool search --onlyvisible --name "^General$"' || fail "no settings window"
  # The window 680 wide among those so named (one may still be coming up).
  export work
  wait_for 30 sh -c 'for id in $(xdotool search --onlyvisible --name "^General\$"); do
    xwininfo -id "$id" 2>/dev/null | grep "Width: 680" >/dev/null && echo "$id" >"$work/settings.id" && exit 0; done; exit 1' ||
    fail "no settings window 680 wide"
  settings=$(cat "$work/settings.id")
}
open_settings
if [ -n "$shots" ]; then
  sleep 1
  import -window root "$shots/xvfb-settings-window.png"
fi
sleep 2  # the window's first frame
# The tabs turn by keyboard on a real X server, whose key events name
# Ctrl+Shift+Tab in more than one way: each key, from General, and the tab it
# leads to (the window's title), ending on General again.
for step in ctrl+Next:Scope ctrl+Tab:Rules ctrl+shift+Tab:Scope ctrl+Prior:General \
  ctrl+shift+Tab:Advanced ctrl+Tab:General; do
  xdotool windowfocus --sync "$settings" key "${step%%:*}"
  wait_for 10 window_named "${step#*:}" 680 || fail "${step%%:*} did not turn the settings window to ${step#*:}"
done
# A window that goes while xdotool looks at it fails its search: list again.
visible_windows() { for _ in 1 2 3; do xdotool search --onlyvisible --name '' 2>/dev/null && return 0; sleep 0.1; done; return 0; }
before=$(visible_windows | sort)
# The dry-run switch: the first row of the General tab, at its right end.
click_at "$settings" $((680 - 49)) 107
# The question comes up; Return takes its default, "Start Compressing". It
# is the new dialog window: a hover text that comes up meanwhile is a
# window too.
dialog() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | grep _NET_WM_WINDOW_TYPE_DIALOG >/dev/null; }
question=""
for _ in $(seq 100); do
  for id in $(comm -13 <(echo "$before") <(visible_windows | sort)); do
    if dialog "$id"; then question=$id; break; fi
  done
  [ -n "$question" ] && break
  sleep 0.1
done
if [ -z "$question" ]; then
  [ -n "$shots" ] && import -window root "$shots/xvfb-no-question.png"
  fail "no question before dry run ends: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"
fi
xdotool windowfocus --sync "$question" key Return
wait_for 30 grep -q '"dryRun": false' "$TARNWICK_SUPPORT_DIR/settings.json" || fail "dry run still on: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"
if [ -n "$volume_home" ]; then
  wait_for 90 grep -q "compressed $HOME/Documents/cold.txt" "$log" || fail "the next batch did not compress"
  cmp -s "$HOME/Documents/cold.txt" "$work/cold.copy" || fail "compression changed the file's content"
else
  echo "xvfb-check: no btrfs volume (TARNWICK_TEST_BTRFS); the compressing batch is not checked"
fi

# Scope's "+" opens the folder chooser above the settings window; a folder
# typed there and confirmed is watched. The question before dry run ended
# closed the settings window: open it again. Tab centres: 78 wide, 4 apart,
# the row centred in the 680-wide window.
open_settings
sleep 1
tab_x() { echo $((96 + $1 * 82 + 39)); }
click_at "$settings" "$(tab_x 1)" 31
wait_for 10 sh -c "xdotool getwindowname $settings | grep -q '^Scope$'" || fail "the Scope tab did not open"
sleep 1
# "+" below the one watched folder, the home folder.
click_at "$settings" 41 170
wait_for 30 sh -c 'xdotool search --onlyvisible --name "^Add\$"' || {
  [ -n "$shots" ] && import -window root "$shots/xvfb-no-chooser.png"
  fail "no folder chooser after + in Scope"
}
chooser=$(xdotool search --onlyvisible --name '^Add$' | sed -n 1p)
owner=$(xprop -id "$chooser" WM_TRANSIENT_FOR | awk '{print $NF}')
[ "$((owner))" -eq "$settings" ] || fail "the folder chooser does not belong to the settings window ($owner)"
[ -n "$shots" ] && import -window root "$shots/xvfb-folder-chooser.png"
xdotool windowfocus --sync "$chooser" type --delay 20 "$HOME/Pictures"
sleep 0.5
xdotool key --window "$chooser" Return
wait_for 30 grep -q "\"$HOME/Pictures\"" "$TARNWICK_SUPPORT_DIR/settings.json" ||
  fail "the chosen folder is not watched: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"

# Every tab at 1366x768: the window stays within the screen's height.
if [ -n "$shots" ]; then
  for i in 0 1 2 3 4 5; do
    click_at "$settings" "$(tab_x $i)" 31
    sleep 1
    name=$(xdotool getwindowname "$settings")
    import -window root "$shots/xvfb-1366x768-settings-$i-$name.png"
    tall=$(xwininfo -id "$settings" | awk '/Height:/ {print $2}')
    [ "$tall" -le 768 ] || fail "the $name tab makes the settings window $tall high"
  done
fi

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status: $(cat "$work/app.out")"
leftovers=$(find "$TARNWICK_SUPPORT_DIR/journal" -type f ! -name .lock | wc -l)
[ "$leftovers" -eq 0 ] || fail "journal not empty after quitting"
cmp -s "$HOME/Documents/cold.txt" "$work/cold.copy" || fail "a file's content changed"
if grep -q "AddressSanitizer\|runtime error" "$work/app.out"; then fail "sanitizer report: $(cat "$work/app.out")"; fi
repeated=$(dirname "$0")/../../scripts/repeated-starts.sh
bash "$repeated" --tray 3 "$app" || fail "a start of the application beside a tray crashed"
bash "$repeated" --no-tray 3 "$app" || fail "a start of the application without a tray crashed"
if [ -n "$cli" ]; then
  bash "$repeated" 3 --watch "$cli" || fail "a start of tarnwick watch crashed"
fi
echo "xvfb-check: window fallback shown, second start answered, dry run untouched, pause switch pauses, settings window ends dry run, folder chooser adds a folder, clean quit, starts in a row with and without a tray without a crash"
