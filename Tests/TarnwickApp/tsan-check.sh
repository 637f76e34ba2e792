#!/usr/bin/env bash
# The application built with ThreadSanitizer on a desktop (openbox, the
# xcompmgr compositor, a session bus, trayer): it starts with a fresh support
# folder, its panel opens from the tray and shows its totals, Ctrl+comma opens
# the settings window, and SIGTERM ends it. Every report ThreadSanitizer
# makes fails the check, other than those the suppression file lists (races
# inside Qt, xcb and D-Bus, whose locks it cannot see into) and those that
# tsan-unnamed-frames.txt explains (races made entirely inside a library,
# at a place of its exact build). First the canary, races of ours made on
# purpose through the same Qt machinery, runs with the same suppressions:
# each of its races must be reported, or a suppression hides ours. When the
# checker cannot run here at all, even with address randomisation off, the
# check says so and passes, except under CI, where it fails.
# Usage: tsan-check.sh TARNWICK-APP-BUILT-WITH-TSAN TSAN-CANARY [SUPPRESSIONS]
set -euo pipefail
app=$1
canary=$2
suppressions=${3:-$(dirname "$0")/tsan-suppressions.txt}
unnamed=$(dirname "$0")/tsan-unnamed-frames.txt

work=$(mktemp -d /tmp/tarnwick-tsan.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() { echo "tsan-check: $*" >&2; [ -f "$work/app.out" ] && cat "$work/app.out" >&2; exit 1; }

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=$work/support TZ=UTC
unset QT_QPA_PLATFORM
mkdir -p "$HOME/Documents" "$XDG_RUNTIME_DIR" "$TARNWICK_SUPPORT_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '{"version": 7, "idleMinutes": 0, "welcomeShown": true}\n' >"$TARNWICK_SUPPORT_DIR/settings.json"
export TSAN_OPTIONS="suppressions=$suppressions halt_on_error=0 history_size=7"
# Qt Quick's software renderer: Mesa's, started and ended with the OpenGL
# context, keeps threads and locks of its own the checker cannot see into.
export QT_QUICK_BACKEND=software

# The canary, without a display: ThreadSanitizer ends a process it reported
# on with status 66. Where the checker cannot run at all, even with address
# randomisation off, the application's start below says so.
run_canary() {
  canary_status=0
  "$@" "$canary" >"$work/canary.out" 2>&1 || canary_status=$?
}
run_canary
if grep -q "FATAL: ThreadSanitizer" "$work/canary.out"; then run_canary setarch "$(uname -m)" --addr-no-randomize; fi
if ! grep -q "FATAL: ThreadSanitizer" "$work/canary.out"; then
  [ "$canary_status" -eq 66 ] || { cat "$work/canary.out" >&2; fail "the canary ended with status $canary_status"; }
  missing=$(python3 "$(dirname "$0")/tsan-reports.py" --canary "$work/canary.out") || {
    cat "$work/canary.out" >&2
    fail "the suppressions hide races of ours that the canary made:"$'\n'"$missing"
  }
  echo "tsan-check: the canary's races are all reported"
fi

start_xvfb "$work" 1366x768x24 || fail "Xvfb did not start"
start_desktop "$work" || fail "the desktop did not start"
# start_app [PREFIX...]: starts the application (after PREFIX) and waits
# for its icon in the tray or its end.
start_app() {
  "$@" "$app" >"$work/app.out" 2>&1 &
  app_pid=$!
  wait_for 120 icon_or_ended || fail "no icon in the tray"
}
icon_or_ended() { tray_icon_window Tarnwick || ! running "$app_pid"; }
# The checker's runtime cannot map its memory under some kernels' address
# randomisation ("FATAL: ThreadSanitizer: unexpected memory mapping").
cannot_run() { ! running "$app_pid" && grep -q "FATAL: ThreadSanitizer" "$work/app.out"; }
start_app
if cannot_run; then
  reason=$(grep -m 1 "FATAL: ThreadSanitizer" "$work/app.out")
  start_app setarch "$(uname -m)" --addr-no-randomize
  if ! running "$app_pid"; then
    reason="$reason; with address randomisation off: $(tail -n 1 "$work/app.out")"
    [ -z "${CI:-}" ] || fail "ThreadSanitizer cannot run here: $reason"
    echo "tsan-check: skipped, ThreadSanitizer cannot run here: $reason"
    exit 0
  fi
fi
running "$app_pid" || fail "the application ended at its start"
icon=$(await_result 20 tray_icon_window Tarnwick) || fail "no icon in the tray"
panel_window() { xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | sed -n 1p; }
read -r x y < <(xwininfo -id "$icon" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}')
sleep 2
xdotool mousemove $((x + 11)) $((y + 11)) click 1
wait_for 60 sh -c "xdotool search --onlyvisible --name '^Tarnwick\$' | grep -q ." || fail "a click on the icon opened no panel"
panel=$(panel_window)
# The popover's totals, read by a worker and handed to the main thread.
sleep 8
xdotool windowfocus --sync "$panel" key ctrl+comma
wait_for 60 sh -c 'xdotool search --onlyvisible --name "^General$" | grep -q .' || fail "Ctrl+comma opened no settings window"
sleep 3
kill -TERM "$app_pid"
wait_for 120 eval '! running "$app_pid"' || fail "still running 120 s after SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=""
reports=$(grep -c "WARNING: ThreadSanitizer" "$work/app.out" || true)
if [ "$reports" -gt 0 ]; then
  sorted=$(python3 "$(dirname "$0")/tsan-reports.py" "$work/app.out" "$unnamed" "$app") ||
    fail "$reports ThreadSanitizer reports, these not explained:"$'\n'"$sorted"$'\n'"The whole output:"
  echo "$sorted"
  # ThreadSanitizer ends a process that it reported on with status 66.
  [ "$status" -eq 66 ] || fail "exit status $status"
  echo "tsan-check: start, panel, settings and quit; $reports reports, each inside a library and explained"
  exit 0
fi
[ "$status" -eq 0 ] || fail "exit status $status"
echo "tsan-check: start, panel, settings and quit without a ThreadSanitizer report"
