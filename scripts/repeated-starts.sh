#!/usr/bin/env bash
# Starts the desktop application, or `tarnwick watch` with DISPLAY set,
# COUNT times in a row under a private Xvfb, each time with a fresh home and
# support folder, and asks each to quit (SIGTERM) after 4 seconds, or after
# TARNWICK_STARTS_QUIT_AFTER seconds (a program built with ThreadSanitizer
# needs longer to reach its engine's first work). Fails on
# any crash: a start that ends before it is asked to, ends by another signal
# or with a status other than 0, takes longer than 20 s to quit, or prints a
# sanitizer or allocator report. A start still setting up its display when
# the SIGTERM comes ends by that signal's default action, which is no crash.
# Prints how many starts ran.
# With --tray the display is a desktop (window manager, compositor, session
# bus) with a tray host, and each start must have its icon in the tray before
# it is asked to quit; with --no-tray the same desktop without a tray.
# Without either, a bare X server with no session bus.
# Usage: repeated-starts.sh [--tray | --no-tray] COUNT TARNWICK-APP
#        repeated-starts.sh [--tray | --no-tray] COUNT --watch TARNWICK
set -euo pipefail
desktop=""
case "$1" in
  --tray) desktop=tray; shift ;;
  --no-tray) desktop=notray; shift ;;
esac
count=$1
shift
expect_icon=""
if [ "$1" = --watch ]; then
  command=("$2" watch)
else
  command=("$1")
  [ "$desktop" = tray ] && expect_icon=1
fi

work=$(mktemp -d /tmp/tarnwick-starts.XXXXXX)
xvfb_pid=""
run_pid=""
cleanup() { end_session "$run_pid" "$work"; }
source "$(dirname "$0")/xvfb-session.sh"
trap cleanup EXIT

start_xvfb "$work" || { echo "repeated-starts: Xvfb did not start" >&2; exit 1; }
export TZ=UTC
unset QT_QPA_PLATFORM
if [ -n "$desktop" ]; then
  export HOME=$work/session-home
  mkdir -p "$HOME"
  start_desktop "$work" "$desktop" || { echo "repeated-starts: the desktop did not start" >&2; exit 1; }
else
  # No session bus, as on a bare X server: the idle time then comes from the
  # X server, asked from several queues at once.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
fi
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# A program built without a sanitizer runs on glibc's allocator with its
# checks on: a damaged heap then ends the start at the damage, not later, and
# freed memory is filled, so a use after it shows. A sanitizer's runtime
# replaces the allocator and must come first, so it goes without them.
allocator=()
if ! ldd "${command[0]}" 2>/dev/null | grep -E 'lib(a|t)san' >/dev/null; then
  allocator=(env MALLOC_CHECK_=3 MALLOC_PERTURB_=165 "LD_PRELOAD=libc_malloc_debug.so.0${LD_PRELOAD:+:$LD_PRELOAD}")
fi
# A program built with ThreadSanitizer reports, at every start, races made
# wholly inside Qt and GLib, and then ends with status 66: a start passes
# when the ThreadSanitizer check explains each of its reports by place, with
# that check's suppressions and Qt Quick renderer unless others are set.
checks=$(cd "$(dirname "$0")/../Tests/TarnwickApp" && pwd)
tsan=""
if ldd "${command[0]}" 2>/dev/null | grep -E 'libtsan' >/dev/null; then
  tsan=1
  export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$checks/tsan-suppressions.txt halt_on_error=0 history_size=7}"
  export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"
fi

# Something for the quick estimate and the engine's first batch to look at:
# a few cold files and some thousands of small ones, which keep the estimate
# walking while the targeted cleanup walk measures the caches beside it; the
# two ask the idle sources and the open-file probe at the same time.
mkdir -p "$work/seed/Documents"
for n in 1 2 3 4 5 6 7 8; do
  python3 -c 'import sys; sys.stdout.write("a cold line of plain text\n" * 4000)' >"$work/seed/Documents/cold$n.txt"
done
python3 - "$work/seed" <<'SEED'
import os, sys
home = sys.argv[1]
for place, folders, files in (("Documents/notes", 60, 50), (".cache/pip/http", 20, 20),
                              (".npm/_cacache/content", 10, 20)):
    for f in range(folders):
        folder = os.path.join(home, place, "f%d" % f)
        os.makedirs(folder, exist_ok=True)
        for n in range(files):
            with open(os.path.join(folder, "n%d.txt" % n), "w") as out:
                out.write("a line of a small note\n" * (40 + n))
SEED
touch -d '10 days ago' "$work"/seed/Documents/cold*.txt
find "$work/seed/Documents/notes" -name 'n1*.txt' -exec touch -d '10 days ago' {} +

quit_after=${TARNWICK_STARTS_QUIT_AFTER:-4}
icon_shown_or_ended() { tray_icon_window Tarnwick || ! running "$run_pid"; }
others='AddressSanitizer|runtime error|malloc\(\)|free\(\)|corrupted|Segmentation fault|Aborted'
early=0
explained=0
for i in $(seq "$count"); do
  run=$work/run$i
  export HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_RUNTIME_DIR=$run/runtime TARNWICK_SUPPORT_DIR=$run/support
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  cp -a "$work/seed/." "$HOME/"
  "${allocator[@]}" "${command[@]}" >"$run/out" 2>&1 &
  run_pid=$!
  sleep "$quit_after"
  # The tray path is the one this form is for: a start that never got its
  # icon in the tray proves nothing about it.
  if [ -n "$expect_icon" ]; then
    wait_for 30 icon_shown_or_ended || true
  fi
  if ! running "$run_pid"; then
    status=0
    wait "$run_pid" || status=$?
    run_pid=""
    echo "repeated-starts: start $i ended by itself before it was asked to quit (status $status)" >&2
    cat "$run/out" >&2
    exit 1
  fi
  if [ -n "$expect_icon" ] && ! tray_icon_window Tarnwick >/dev/null; then
    echo "repeated-starts: start $i has no icon in the tray after $((quit_after + 30 * ${TARNWICK_TEST_PATIENCE:-1})) s" >&2
    cat "$run/out" >&2
    exit 1
  fi
  kill -TERM "$run_pid"
  if ! wait_for 20 eval '! running "$run_pid"'; then
    echo "repeated-starts: start $i did not quit within $((20 * ${TARNWICK_TEST_PATIENCE:-1})) s of SIGTERM" >&2
    cat "$run/out" >&2
    # What it was doing: its log, and the state and wait channel of each thread.
    tail -n 30 "$TARNWICK_SUPPORT_DIR/tarnwick.log" >&2 2>/dev/null || true
    for task in /proc/"$run_pid"/task/*; do
      echo "thread $(cat "$task/comm" 2>/dev/null): $(awk '{print $3}' "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
    done >&2
    exit 1
  fi
  status=0
  wait "$run_pid" || status=$?
  run_pid=""
  if [ -n "$tsan" ] && [ "$status" -eq 66 ] && ! grep -qE "$others" "$run/out" &&
    python3 "$checks/tsan-reports.py" "$run/out" "$checks/tsan-unnamed-frames.txt" "${command[0]}" >/dev/null; then
    explained=$((explained + 1))
  elif { [ "$status" -ne 0 ] && [ "$status" -ne 143 ]; } || grep -qE "ThreadSanitizer|$others" "$run/out"; then
    echo "repeated-starts: start $i crashed (status $status)" >&2
    cat "$run/out" >&2
    [ -n "$tsan" ] && python3 "$checks/tsan-reports.py" "$run/out" "$checks/tsan-unnamed-frames.txt" "${command[0]}" >&2
    exit 1
  fi
  [ "$status" -eq 143 ] && early=$((early + 1))
  rm -rf "$run"
done
case "$desktop" in
  tray) form=" on a desktop with a tray" ;;
  notray) form=" on a desktop without a tray" ;;
  *) form=" on a bare X server" ;;
esac
echo "repeated-starts: $count starts of ${command[*]}$form, no crash ($early ended by SIGTERM before they handled it${tsan:+, $explained with ThreadSanitizer reports each explained})"
