# Sourced by the scripts that run the application under a private X server.
# start_xvfb starts the server; start_desktop makes it a desktop with a
# window manager, a compositor, a session bus and a tray; stop_session ends
# them all.

# The processes start_desktop started, for stop_session.
session_pids=()

# How far a tenth of a second takes the machine now, in hundredths of what
# it takes an idle one: 100 while the load is at most the processor count,
# less above it, at least 5. Read at every step of a wait, since a machine
# that was idle when the test command started may be busy later in the run.
# TARNWICK_TEST_LOADAVG and TARNWICK_TEST_CORES stand in for /proc/loadavg
# and nproc in the waits' own check.
machine_share() {
  awk -v cores="${TARNWICK_TEST_CORES:-$(nproc)}" \
    '{ if ($1 <= cores) print 100; else { s = int(cores * 100 / $1); print (s < 5 ? 5 : s) } }' \
    "${TARNWICK_TEST_LOADAVG:-/proc/loadavg}" 2>/dev/null || echo 100
}

# poll PRINT LIMIT CMD...: runs the command every tenth of a second until it
# succeeds (printing what it printed when PRINT is 1), for up to LIMIT
# seconds of an idle machine's time, times the patience the test command
# gives (TARNWICK_TEST_PATIENCE): a busy machine's tenths count for less, so
# a wait lasts as long as the work it waits for needs, and a hang still ends.
poll() {
  local print=$1 limit=$2 out spent=0; shift 2
  local budget=$((limit * 1000 * ${TARNWICK_TEST_PATIENCE:-1}))
  while :; do
    if out=$("$@" 2>/dev/null); then
      [ "$print" = 1 ] && echo "$out"
      return 0
    fi
    [ "$spent" -ge "$budget" ] && return 1
    sleep 0.1
    spent=$((spent + $(machine_share)))
  done
}

# Waits up to $1 seconds (as poll counts them) for the command after it to
# succeed; it returns as soon as the command succeeds.
wait_for() { poll 0 "$@"; }

# Sleeps $1 seconds, longer on a busy machine (as poll counts them): time
# for a window that is already up to finish drawing before a click.
settle() {
  local budget spent=0
  budget=$(awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }')
  while [ "$spent" -lt "$budget" ]; do
    sleep 0.1
    spent=$((spent + $(machine_share)))
  done
}

# True while process $1 runs; one that ended and is not yet waited for (a
# zombie) does not.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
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
# The window's place comes from xwininfo: under a window manager that frames
# windows, xdotool's getwindowgeometry counts the frame's offset twice.
click_at() {
  local geometry x y
  geometry=$(xwininfo -id "$1") || return 1
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
  xdotool mousemove $((x + $2)) $((y + $3)) click 1
}

# Ends the application $1 with SIGTERM and waits for it: fails with a line on
# standard error unless it exits 0 and its output, file $2, holds no
# sanitizer report.
quit_by_sigterm() {
  local status=0
  kill -TERM "$1"
  wait "$1" || status=$?
  if [ "$status" -ne 0 ]; then echo "exit status $status after SIGTERM" >&2; return 1; fi
  if grep -q "AddressSanitizer\|runtime error" "$2"; then echo "sanitizer report" >&2; return 1; fi
}

# A script's last step: ends process $1 (when given) at once, then the
# session, and removes the folders named after it.
end_session() {
  [ -n "$1" ] && kill -KILL "$1" 2>/dev/null || true
  shift
  stop_session
  rm -rf "$@"
}

# Prints the window that owns the X selection $1 on $DISPLAY (a tray's
# _NET_SYSTEM_TRAY_S0, a compositor's _NET_WM_CM_S0); fails when none does.
selection_owner() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
if not display:
    sys.exit(2)
owner = x.XGetSelectionOwner(display, x.XInternAtom(display, sys.argv[1].encode(), 0))
x.XCloseDisplay(display)
if not owner:
    sys.exit(1)
print(hex(owner))
PY
}

# Starts an XEmbed tray host (trayer, which publishes no colours) at the top
# right of the display, its background the colour $2 (default a dark grey,
# 0x202020); waits until it owns the tray selection. Its pid joins
# session_pids and is kept in tray_pid.
start_tray() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent true --alpha 0 --tint "${2:-0x202020}" >"$1/trayer.out" 2>&1 &
  tray_pid=$!
  session_pids+=("$tray_pid")
  wait_for 30 selection_owner _NET_SYSTEM_TRAY_S0 || { echo "start_tray: no tray came up: $(cat "$1/trayer.out")" >&2; return 1; }
}

# Makes the display started by start_xvfb a desktop-like session, with its
# files in folder $1: a session bus (DBUS_SESSION_BUS_ADDRESS exported),
# openbox, the xcompmgr compositor where the server allows one, and, unless
# $2 is "notray", a dark tray (start_tray). Waits until each is up and
# records their pids in session_pids for stop_session; all but the bus also
# end with the X server.
start_desktop() {
  local folder=$1
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$folder/bus.address" \
    </dev/null >"$folder/bus.out" 2>&1 &
  session_pids+=("$!")
  wait_for 30 test -s "$folder/bus.address" || { echo "start_desktop: no session bus: $(cat "$folder/bus.out")" >&2; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$folder/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  wait_for 30 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId ||
    { echo "start_desktop: the session bus does not answer" >&2; return 1; }
  openbox --sm-disable >"$folder/openbox.out" 2>&1 &
  session_pids+=("$!")
  wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "start_desktop: openbox did not come up: $(cat "$folder/openbox.out")" >&2; return 1; }
  xcompmgr >"$folder/xcompmgr.out" 2>&1 &
  local compositor=$!
  if wait_for 10 selection_owner _NET_WM_CM_S0; then
    session_pids+=("$compositor")
  else
    echo "start_desktop: no compositor: $(cat "$folder/xcompmgr.out")" >&2
    kill "$compositor" 2>/dev/null || true
  fi
  [ "${2:-}" = notray ] || start_tray "$folder"
}

# Ends what start_desktop started, then the X server of start_xvfb, and
# waits until each has gone.
stop_session() {
  local pid
  local all=("${session_pids[@]}")
  [ -n "${xvfb_pid:-}" ] && all+=("$xvfb_pid")
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${all[@]}"; do
    wait_for 10 eval "! running $pid" || kill -KILL "$pid" 2>/dev/null || true
  done
  session_pids=()
  xvfb_pid=""
}

# Starts tint2, a panel with a task list and a tray, across the bottom of
# the screen with its room reserved (so the window manager's work area ends
# above it); waits until it owns the tray selection. Its pid joins
# session_pids and is kept in tray_pid.
start_panel() {
  tint2 -c /etc/xdg/tint2/tint2rc >"$1/tint2.out" 2>&1 &
  tray_pid=$!
  session_pids+=("$tray_pid")
  wait_for 30 selection_owner _NET_SYSTEM_TRAY_S0 || { echo "start_panel: tint2 did not come up: $(cat "$1/tint2.out")" >&2; return 1; }
}

# Prints the display's whole window tree. xwininfo fails, after part of it,
# when a window goes while it walks the tree, which the desktop's programs
# may do at any time: it is asked again, a few times.
window_tree() {
  local tree try
  for try in 1 2 3 4 5; do
    if tree=$(xwininfo -root -tree 2>/dev/null); then
      printf '%s\n' "$tree"
      return 0
    fi
  done
  return 1
}

# Prints the id of the window of WM_CLASS class $1 that the tray has
# embedded (one inside the tray host's window: trayer's unless $2 names the
# host's WM_CLASS, e.g. '"tint2" "Tint2"'); fails when there is none.
tray_icon_window() {
  window_tree | awk -v class="\"$1\")" -v host="(${2:-\"panel\" \"trayer\"})" '
    function depth(line) { match(line, /^ */); return RLENGTH }
    inside && depth($0) <= inside { inside = 0 }
    inside && !found && index($0, class) { found = $1 }
    index($0, host) { inside = depth($0) }
    END { if (found) print found; exit !found }'
}

# Prints the shown window of title $1 (and width $2 when given); fails when
# there is none.
window_named() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    if [ -z "${2:-}" ] || xwininfo -id "$id" 2>/dev/null | grep "Width: $2\$" >/dev/null; then echo "$id"; return 0; fi
  done
  return 1
}

# Waits up to $1 seconds (as poll counts them) for the command after it to
# succeed and prints what that run printed: a window manager that maps or
# sizes a window again at once may hide it from a second search.
await_result() { poll 1 "$@"; }
# The id of a visible window named $2 (and $3 pixels wide, when given), as
# await_result finds it within $1 seconds.
await_window() {
  local limit=$1; shift
  await_result "$limit" window_named "$@"
}

# The work area the window manager leaves free of panels: "X Y WIDTH HEIGHT".
work_area() {
  xprop -root _NET_WORKAREA | awk -F'= ' '{ split($2, v, ", "); print v[1], v[2], v[3], v[4] }'
}
