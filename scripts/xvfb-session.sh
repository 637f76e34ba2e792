# Sourced by the scripts that run the application under a private X server.

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts Xvfb with its files in folder $1 and screen $2 (default 1280x800x24),
# sets xvfb_pid and exports DISPLAY;
# returns 1 when it did not come up. -noreset: with its last client gone the
# server would start over and refuse the next one meanwhile.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "${2:-1280x800x24}" -nolisten tcp -noreset 3>"$1/display" 2>"$1/xvfb.err" &
  xvfb_pid=$!
  wait_for 30 test -s "$1/display" || return 1
  export DISPLAY=":$(cat "$1/display")"
}

# Clicks button 1 at ($2, $3) inside window $1 through the X test extension:
# the pointer goes to that point of the screen and presses there, as a user's
# would. An event sent to the window instead names the child under the
# pointer, which Qt may destroy meanwhile, and the X error ends xdotool.
click_at() {
  local geometry x y
  geometry=$(xdotool getwindowgeometry --shell "$1") || return 1
  x=$(echo "$geometry" | sed -n 's/^X=//p')
  y=$(echo "$geometry" | sed -n 's/^Y=//p')
  xdotool mousemove $((x + $2)) $((y + $3)) click 1
}

# --- Provisional: a minimal start_desktop until the fuller one lands; keep
# the other version when both meet. ---
# Starts, on the display start_xvfb opened, a session bus (exported as
# DBUS_SESSION_BUS_ADDRESS), openbox, xcompmgr and, unless $2 is notray, a
# dark trayer; waits for each and adds their pids to desktop_pids, which
# stop_desktop ends. Files go to folder $1.
desktop_pids=""
start_desktop() {
  local folder=$1 mode=${2:-}
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$folder/session-bus" \
    >"$folder/dbus.out" 2>&1 &
  desktop_pids="$desktop_pids $!"
  wait_for 10 test -S "$folder/session-bus" || return 1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$folder/session-bus"
  openbox --sm-disable >"$folder/openbox.out" 2>&1 &
  desktop_pids="$desktop_pids $!"
  wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  xcompmgr >"$folder/xcompmgr.out" 2>&1 &
  desktop_pids="$desktop_pids $!"
  sleep 0.5
  kill -0 "$!" 2>/dev/null || return 1
  if [ "$mode" != notray ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
      --transparent true --alpha 0 --tint 0x202020 --SetDockType true >"$folder/trayer.out" 2>&1 &
    desktop_pids="$desktop_pids $!"
    wait_for 20 sh -c 'xdotool search --class trayer' || return 1
  fi
}

stop_desktop() {
  local pid
  for pid in $desktop_pids; do kill "$pid" 2>/dev/null || true; done
  desktop_pids=""
}
