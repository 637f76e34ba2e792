#!/usr/bin/env bash
# The application's first start on a desktop without a tray shows two
# windows at once, its panel as a window and the welcome window: both are
# drawn on the main thread, so the process has no Qt Quick render thread.
# A user's own QSG_RENDER_LOOP=threaded is kept: the same start then has
# render threads, which also shows that the check sees them. Each start
# quits on SIGTERM with status 0.
# Usage: render-loop-check.sh TARNWICK-APP
set -euo pipefail
app=$1

work=$(mktemp -d /tmp/tarnwick-render-loop.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() { echo "render-loop-check: $*" >&2; cat "$work"/*/out >&2 2>/dev/null || true; exit 1; }

unset QT_QPA_PLATFORM QSG_RENDER_LOOP QT_QUICK_BACKEND
export TZ=UTC ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
start_xvfb "$work" 1366x768x24 || fail "Xvfb did not start"
start_desktop "$work" notray || fail "the desktop did not start"

# Threads of Qt Quick's render loops: QSGRenderThread, QSGSoftwareRenderThread
# (a thread's name is cut at 15 characters).
render_threads() { cat /proc/"$app_pid"/task/*/comm 2>/dev/null | grep -c '^QSG.*Rend' || true; }
both_windows_shown() { [ "$(xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | wc -l)" -ge 2 ]; }
# start_app NAME [VARIABLE=VALUE...]: a first start with fresh folders, until
# its two windows are shown and have had time to draw.
start_app() {
  local name=$1 run=$work/$1
  shift
  mkdir -p "$run/home" "$run/runtime"
  chmod 700 "$run/runtime"
  HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_RUNTIME_DIR=$run/runtime TARNWICK_SUPPORT_DIR=$run/support \
    env "$@" "$app" >"$run/out" 2>&1 &
  app_pid=$!
  wait_for 60 both_windows_shown || fail "$name: the panel and the welcome window were not both shown"
  settle 2
  running "$app_pid" || fail "$name: the application ended"
}
quit() { quit_by_sigterm "$app_pid" "$1" || fail "the start did not quit cleanly"; app_pid=""; }

start_app chosen
threads=$(render_threads)
[ "$threads" -eq 0 ] || fail "$threads render threads beside the main thread"
quit "$work/chosen/out"

start_app threaded QSG_RENDER_LOOP=threaded
threads=$(render_threads)
[ "$threads" -ge 1 ] || fail "QSG_RENDER_LOOP=threaded: no render thread"
quit "$work/threaded/out"
echo "render-loop-check: two windows drawn on the main thread; a user's threaded loop kept ($threads render threads)"
