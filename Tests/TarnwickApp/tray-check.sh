#!/usr/bin/env bash
# The application on a desktop with a tray: openbox, the xcompmgr
# compositor, a session bus and an XEmbed tray (trayer) that names no
# colours, dark. With a fresh support folder the application puts its icon
# in the tray (no window fallback), its symbol light against the tray; a
# second start of the application shows the panel below the icon and exits
# 0; a click on the icon closes the panel, the next opens it below the icon,
# where the pause switch pauses; Ctrl+comma opens the settings window. The tray then
# restarts with a light background: the icon comes back into it, its symbol
# dark. SIGTERM ends the application with status 0.
# Usage: tray-check.sh TARNWICK-APP [SCREENSHOT-DIR]
set -euo pipefail
app=$1
shots=${2:-}

work=$(mktemp -d /tmp/tarnwick-tray.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() {
  echo "tray-check: $*" >&2
  [ -f "$work/app.out" ] && cat "$work/app.out" >&2
  [ -f "$TARNWICK_SUPPORT_DIR/tarnwick.log" ] && cat "$TARNWICK_SUPPORT_DIR/tarnwick.log" >&2
  exit 1
}

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=$work/support TZ=UTC
unset QT_QPA_PLATFORM
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME/Documents" "$XDG_RUNTIME_DIR" "$TARNWICK_SUPPORT_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '{"version": 7, "idleMinutes": 0}\n' >"$TARNWICK_SUPPORT_DIR/settings.json"
log=$TARNWICK_SUPPORT_DIR/tarnwick.log

start_xvfb "$work" 1366x768x24 || fail "Xvfb did not start"
dark=0x202020
light=0xe0e0e0
start_desktop "$work" || fail "the desktop did not start"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
icon_or_ended() { tray_icon_window Tarnwick || ! running "$app_pid"; }
wait_for 60 icon_or_ended || true
running "$app_pid" || fail "the application ended at its start"
icon=$(tray_icon_window Tarnwick) || fail "no icon in the tray"
grep -q "no system tray" "$log" && fail "the panel opened as a window beside a tray"

# Lightness (0 to 1) of a colour given as 0xRRGGBB.
lightness() { convert -size 1x1 "xc:#${1#0x}" -colorspace Gray -format '%[fx:mean]' info:; }
# How far in lightness the icon's most visible pixel stands from the tray
# colour $2, checked to be the tray's around the icon. Saves the tray's
# corner of the screen, enlarged, as $3 in the screenshot folder.
icon_contrast() {
  local geometry x y width height around tray low high
  geometry=$(xwininfo -id "$1")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
  width=$(awk '/Width:/ {print $2}' <<<"$geometry")
  height=$(awk '/Height:/ {print $2}' <<<"$geometry")
  import -window root "$work/screen.png"
  [ -n "$shots" ] && convert "$work/screen.png" -crop 64x32+$((x + width - 56))+0 -scale 800% "$shots/$3"
  tray=$(lightness "$2")
  around=$(convert "$work/screen.png" -crop "1x1+$((x - 1))+$((y + height / 2))" -colorspace Gray -format '%[fx:mean]' info:)
  awk -v a="$around" -v t="$tray" 'BEGIN { exit !(a - t < 0.05 && t - a < 0.05) }' ||
    fail "the tray beside the icon is not the colour it was given ($around against $tray)"
  read -r low high < <(convert "$work/screen.png" -crop "${width}x${height}+$x+$y" -colorspace Gray \
    -format '%[fx:minima] %[fx:maxima]' info:)
  awk -v l="$low" -v h="$high" -v t="$tray" 'BEGIN { d = h - t; if (t - l > d) d = t - l; printf "%.3f\n", d }'
}
[ -n "$shots" ] && mkdir -p "$shots"
sleep 2  # the icon's first frame
contrast=$(icon_contrast "$icon" "$dark" tray-dark.png)
echo "tray-check: the symbol stands $contrast from the dark tray"
awk -v c="$contrast" 'BEGIN { exit !(c >= 0.4) }' || fail "the symbol hardly shows on the dark tray ($contrast)"

# The panel, 320 wide, hangs below the icon, on the screen.
panel_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null); do
    xwininfo -id "$id" | grep "Width: 320" >/dev/null && echo "$id" && return 0
  done
  return 1
}
read -r icon_x icon_y < <(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}')
panel_below_icon() {
  local panel_x panel_y panel_height
  read -r panel_x panel_y panel_height < <(xwininfo -id "$1" |
    awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} /Height:/ {h = $2} END {print x, y, h}')
  [ "$panel_y" -ge $((icon_y + 22)) ] || fail "$2: the panel (top $panel_y) covers the icon (bottom $((icon_y + 21)))"
  [ "$panel_x" -le $((icon_x + 11)) ] && [ $((panel_x + 320)) -ge $((icon_x + 11)) ] ||
    fail "$2: the panel ($panel_x to $((panel_x + 320))) is not below the icon (centre $((icon_x + 11)))"
  [ $((panel_x + 320)) -le 1366 ] && [ $((panel_y + panel_height)) -le 768 ] || fail "$2: the panel runs off the screen"
}

# A second start shows the panel of the first, at the icon, and exits 0.
second=0
timeout 60 "$app" >"$work/second.out" 2>&1 || second=$?
[ "$second" -eq 0 ] || fail "the second start failed (status $second): $(cat "$work/second.out")"
shown_panel=$(await_result 30 panel_window) || fail "the second start did not show the panel"
grep -q "second start: showing the panel" "$log" || fail "the first application was not asked to show"
sleep 1  # placed by the window manager, if at all
panel_below_icon "$shown_panel" "shown by a second start"

# What the window manager and the panel do from here on, for a failed
# click to tell whether the panel never went or came back: the windows made
# active in turn, and the panel's maps, unmaps and end. Both end with the X
# server; given time to listen before the click, longer on a busy machine.
xprop -root -spy _NET_ACTIVE_WINDOW >"$work/active.log" 2>&1 &
session_pids+=("$!")
xev -id "$shown_panel" -event structure >"$work/panel.xev" 2>&1 &
session_pids+=("$!")
settle 1
click_failed() {
  {
    echo "tray-check: after the click: the active window ($(xprop -root _NET_ACTIVE_WINDOW 2>&1)), the panel $shown_panel"
    echo "tray-check: its maps, unmaps and end:"
    grep -E '^(MapNotify|UnmapNotify|DestroyNotify)' "$work/panel.xev" || echo "(none)"
    echo "tray-check: the windows made active in turn, from a second before the click:"
    awk -v n="$clicked_at" '{ print (NR <= n ? "  before the click: " : "  after it: ") $0 }' "$work/active.log"
    echo "tray-check: the visible windows:"
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      echo "  $id $(xdotool getwindowname "$id" 2>/dev/null) $(xwininfo -id "$id" 2>/dev/null | awk '/Width:|Height:/ {printf "%s ", $2}')"
    done
    echo "tray-check: the application's threads (state, kernel wait):"
    for task in /proc/"$app_pid"/task/*; do
      echo "  $(cat "$task/comm" 2>/dev/null) $(awk '{print $3}' "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
    done
    if command -v gdb >/dev/null; then
      echo "tray-check: the main thread's stack:"
      timeout -k 5 60 gdb -batch -p "$app_pid" -ex 'thread 1' -ex 'bt 40' 2>&1 | grep -E '^#' || echo "(gdb could not attach)"
    fi
  } >&2
  fail "$1"
}

# A click on the icon closes the panel, the next opens it, below the icon.
clicked_at=$(wc -l <"$work/active.log")
xdotool mousemove $((icon_x + 11)) $((icon_y + 11)) click 1
wait_for 30 eval '! panel_window' || click_failed "a click on the icon did not close the panel"
# A second press within the double-click time is a double click, which
# opens nothing.
sleep 1
xdotool mousemove $((icon_x + 11)) $((icon_y + 11)) click 1
wait_for 30 panel_window || fail "a click on the icon did not open the panel"
panel=$(panel_window)
panel_below_icon "$panel" "opened by a click"
[ -n "$shots" ] && sleep 1 && import -window root "$shots/xvfb-tray-panel.png"
# The pause switch, at the right of the header card.
click_at "$panel" $((320 - 40)) 44
wait_for 30 grep -q '"paused": true' "$TARNWICK_SUPPORT_DIR/settings.json" ||
  fail "the pause switch did not pause: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"
xdotool windowfocus --sync "$panel" key ctrl+comma
wait_for 30 sh -c 'xdotool search --onlyvisible --name "^General$"' || fail "Ctrl+comma opened no settings window"

# A tray that restarts, light now: the icon comes back, dark on it.
kill "$tray_pid"
wait_for 10 eval '! running "$tray_pid"' || fail "the dark tray did not end"
start_tray "$work" "$light" || fail "the light tray did not start"
icon=$(await_result 60 tray_icon_window Tarnwick) || fail "the icon did not come back into the restarted tray"
sleep 2
contrast=$(icon_contrast "$icon" "$light" tray-light.png)
echo "tray-check: the symbol stands $contrast from the light tray"
awk -v c="$contrast" 'BEGIN { exit !(c >= 0.4) }' || fail "the symbol hardly shows on the light tray ($contrast)"

kill -TERM "$app_pid"
wait_for 20 eval '! running "$app_pid"' || fail "still running 20 s after SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
if grep -qE "AddressSanitizer|runtime error" "$work/app.out"; then fail "sanitizer report"; fi
echo "tray-check: icon in the tray and legible on a dark and a light tray, second start and clicks show the panel below it, pause switch, settings window, clean quit"
