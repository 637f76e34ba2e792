#!/usr/bin/env bash
# The application beside real panels and on small screens: openbox, the
# xcompmgr compositor and a session bus, and on each of three screens
# - 1366x768 with tint2 across the bottom (its room reserved),
# - 1024x600 with trayer at the top right,
# - 1920x1080 with tint2 at the bottom and QT_SCALE_FACTOR=2,
# the application starts with no tray, so its panel opens as a window; the
# tray comes two seconds later and takes the icon. A click on the icon opens
# the panel inside the work area, no taskbar entry, beside the icon; Esc
# puts it away. Opened again with Details open it is placed again inside the
# work area, scrolling, its Quit row on screen: a click on Quit ends the
# application with status 0. On the small screen the settings window opens
# inside the work area, title bar included, and Ctrl+W closes it.
# Usage: panels-check.sh TARNWICK-APP [SCREENSHOT-DIR]
set -euo pipefail
app=$1
shots=${2:-}

work=$(mktemp -d /tmp/tarnwick-panels.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() {
  echo "panels-check ($screen): $*" >&2
  shot failure
  [ -f "$work/app.out" ] && cat "$work/app.out" >&2
  [ -f "$TARNWICK_SUPPORT_DIR/tarnwick.log" ] && cat "$TARNWICK_SUPPORT_DIR/tarnwick.log" >&2
  exit 1
}
shot() {
  [ -n "$shots" ] && mkdir -p "$shots" && [ -w "$shots" ] || return 0
  import -window root "$shots/panels-${screen// /-}-$1.png" 2>/dev/null || true
}

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TZ=UTC
unset QT_QPA_PLATFORM
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME/Documents" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The geometry of window $1: "X Y WIDTH HEIGHT", X and Y absolute.
geometry_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
    /Width:/ {w = $2} /Height:/ {h = $2} END {print x, y, w, h}'
}
# Whether window $1 lies inside the work area, its top $2 pixels (a title
# bar) included.
lies_inside_work_area() {
  local x y w h ax ay aw ah
  read -r x y w h <<<"$(geometry_of "$1")"
  read -r ax ay aw ah <<<"$(work_area)"
  [ "$x" -ge "$ax" ] && [ $((y - ${2:-0})) -ge "$ay" ] && [ $((x + w)) -le $((ax + aw)) ] && [ $((y + h)) -le $((ay + ah)) ]
}
# Fails unless window $1 ($2 names it) comes to lie inside the work area, its
# top $3 pixels included: a window just mapped on a busy machine may not have
# its final size and place yet.
inside_work_area() {
  wait_for 20 lies_inside_work_area "$1" "${3:-0}" && return 0
  local x y w h ax ay aw ah
  read -r x y w h <<<"$(geometry_of "$1")"
  read -r ax ay aw ah <<<"$(work_area)"
  fail "$2 at $x,$y ${w}x$h leaves the work area $ax,$ay ${aw}x$ah"
}
# Clicks the tray icon and sets panel to the panel that opens ($1 says
# which click it is).
open_panel() {
  local x y w h
  # The icon as the tray holds it now: a tray may embed it anew as it settles.
  for _ in 1 2 3; do
    icon=$(await_result 30 tray_icon_window Tarnwick "$class") || fail "no icon in the tray for $1"
    read -r x y w h <<<"$(geometry_of "$icon" 2>/dev/null)"
    [ -n "$h" ] && break
    sleep 1
  done
  [ -n "$h" ] || fail "the tray icon kept going before $1"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  panel=$(await_window 30 Tarnwick "$width") || fail "$1 on the icon opened no panel"
  sleep 1
}

run_screen() {
  local size=$1 host=$2 scale=$3
  width=$((320 * scale))
  local x y w h h2 status settings
  screen="$size $host x$scale"
  export TARNWICK_SUPPORT_DIR=$work/support-$scale-${size%%x*}
  mkdir -p "$TARNWICK_SUPPORT_DIR"
  printf '{"version": 7, "idleMinutes": 0, "welcomeShown": true}\n' >"$TARNWICK_SUPPORT_DIR/settings.json"
  local log=$TARNWICK_SUPPORT_DIR/tarnwick.log
  # Each screen's session keeps its files apart: a file left by the last
  # one (the display number, the bus address) would be read as this one's.
  local session=$work/session-$scale-$size
  mkdir -p "$session"
  start_xvfb "$session" "${size}x24" || fail "Xvfb did not start"
  start_desktop "$session" notray || fail "the desktop did not start"

  QT_SCALE_FACTOR=$scale "$app" >"$work/app.out" 2>&1 &
  app_pid=$!
  wait_for 60 window_named Tarnwick "$width" || fail "the panel did not open as a window"
  grep -q "no system tray" "$log" || fail "the application found a tray before there was one"
  sleep 2
  shot window
  # The tray comes later, as autostart at login often starts it.
  local class
  if [ "$host" = tint2 ]; then
    start_panel "$session" || fail "tint2 did not start"
    class='"tint2" "Tint2"'
  else
    start_tray "$session" || fail "trayer did not start"
    class='"panel" "trayer"'
  fi
  icon=$(await_result 30 tray_icon_window Tarnwick "$class") || fail "the icon did not reach the tray that came later"
  grep -q "a system tray appeared" "$log" || fail "the application did not say the tray appeared"
  wait_for 10 eval '! window_named Tarnwick "$width"' || fail "the window stayed after the tray took the panel"
  sleep 1

  open_panel "a click"
  xprop -id "$panel" _NET_WM_STATE | grep _NET_WM_STATE_SKIP_TASKBAR >/dev/null || fail "the panel has a taskbar entry: $(xprop -id "$panel" _NET_WM_STATE)"
  inside_work_area "$panel" "the panel"
  shot panel
  xdotool windowfocus --sync "$panel" key Escape
  wait_for 10 eval '! window_named Tarnwick "$width"' || fail "Esc did not put the panel away"

  sleep 1
  open_panel "the second click"
  # Details: the last card above the menu, once the cards are scrolled to
  # their end. The menu card is 96 logical pixels high, below it 10 of
  # margin, above it 8 of spacing; the Details row lies 20 above that.
  read -r x y w h <<<"$(geometry_of "$panel")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  for _ in $(seq 20); do xdotool click 5; done
  sleep 0.5
  xdotool mousemove $((x + w / 2)) $((y + h - (10 + 96 + 8 + 20) * scale)) click 1
  sleep 2
  panel=$(window_named Tarnwick "$width") || fail "the panel went when Details opened"
  read -r x y w h2 <<<"$(geometry_of "$panel")"
  inside_work_area "$panel" "the panel with Details open"
  shot details
  # Quit, the last row of the menu, ends the application.
  xdotool mousemove $((x + w / 2)) $((y + h2 - (10 + 12 + 12) * scale)) click 1
  wait_for 60 eval '! running "$app_pid"' || fail "a click on Quit with Details open did not end the application"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" -eq 0 ] || fail "exit status $status"
  grep -qE "AddressSanitizer|runtime error" "$work/app.out" && fail "sanitizer report"

  # The settings window on the small screen: inside the work area.
  if [ "${size%%x*}" -le 1024 ]; then
    QT_SCALE_FACTOR=$scale "$app" >"$work/app.out" 2>&1 &
    app_pid=$!
    icon=$(await_result 60 tray_icon_window Tarnwick "$class") || fail "no icon in the tray at the next start"
    sleep 1
    open_panel "a click at the next start"
    xdotool windowfocus --sync "$panel" key ctrl+comma
    settings=$(await_window 30 General) || fail "Ctrl+comma opened no settings window"
    sleep 1
    inside_work_area "$settings" "the settings window" 20
    xdotool windowfocus --sync "$settings" key ctrl+w
    wait_for 10 eval '! window_named General' || fail "Ctrl+W did not close the settings window"
    kill -TERM "$app_pid"
    wait_for 30 eval '! running "$app_pid"' || fail "still running 30 s after SIGTERM"
    app_pid=""
  fi
  stop_session
}

run_screen 1366x768 tint2 1
run_screen 1024x600 trayer 1
run_screen 1920x1080 tint2 2
echo "panels-check: a tray that came later took the icon; the panel stays inside the work area with Details open, Quit on screen, no taskbar entry; Esc puts it away"
