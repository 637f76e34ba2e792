#!/usr/bin/env bash
# Two starts of the application 0.1 s apart, COUNT times, each pair over a
# fresh support folder, under a private X server with a window manager:
# one instance each time. Whichever start takes the support folder first
# runs; the other hands over to it (it shows its panel) and exits 0; one
# panel window and one welcome window are shown; the one running has its
# engine and quits 0 on SIGTERM.
# Usage: start-pairs-check.sh TARNWICK-APP [COUNT]
set -euo pipefail
app=$1
count=${2:-10}

work=$(mktemp -d /tmp/tarnwick-pairs.XXXXXX)
xvfb_pid=""
first_pid=""
second_pid=""
cleanup() {
  [ -n "$first_pid" ] && kill -KILL "$first_pid" 2>/dev/null || true
  [ -n "$second_pid" ] && kill -KILL "$second_pid" 2>/dev/null || true
  stop_session
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "start-pairs-check: pair $pair: $*" >&2
  for out in "$run"/first.out "$run"/second.out "$TARNWICK_SUPPORT_DIR/tarnwick.log"; do
    [ -f "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }
  done
  exit 1
}
source "$(dirname "$0")/../../scripts/xvfb-session.sh"

export TZ=UTC
unset QT_QPA_PLATFORM
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
start_xvfb "$work" 1366x768x24 || { echo "start-pairs-check: Xvfb did not start" >&2; exit 1; }
start_desktop "$work" notray || { echo "start-pairs-check: the desktop did not start" >&2; exit 1; }

# The visible windows titled Tarnwick that are WIDTH wide. It always
# succeeds: under pipefail, a last window of another width (or none at all)
# would otherwise end the script without a word.
windows() { xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | while read -r id; do
  if xwininfo -id "$id" 2>/dev/null | grep "Width: $1\$" >/dev/null; then echo "$id"; fi; done || true; }

pair=0
run=$work
for pair in $(seq "$count"); do
  run=$work/pair$pair
  export HOME=$run/home XDG_CONFIG_HOME=$run/config XDG_RUNTIME_DIR=$run/runtime TARNWICK_SUPPORT_DIR=$run/support
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  "$app" >"$run/first.out" 2>&1 &
  first_pid=$!
  sleep 0.1
  "$app" >"$run/second.out" 2>&1 &
  second_pid=$!
  wait_for 90 sh -c "! kill -0 $first_pid || ! kill -0 $second_pid" || fail "both starts still run after $((90 * ${TARNWICK_TEST_PATIENCE:-1})) s"
  # The one that ended handed over; the other is the instance.
  if kill -0 "$second_pid" 2>/dev/null; then
    ended=$first_pid
    first_pid=$second_pid
  else
    ended=$second_pid
  fi
  second_pid=""
  status=0
  wait "$ended" || status=$?
  [ "$status" -eq 0 ] || fail "the start that handed over ended with status $status"
  sleep 1
  kill -0 "$first_pid" 2>/dev/null || fail "both starts ended"
  grep -q "second start: showing the panel" "$TARNWICK_SUPPORT_DIR/tarnwick.log" || fail "the running one was not asked to show"
  grep -q "another Tarnwick process" "$run/first.out" "$run/second.out" "$TARNWICK_SUPPORT_DIR/tarnwick.log" &&
    fail "a start ran without the engine"
  # The first one's panel (320 wide) and welcome window come up, once each.
  wait_for 30 sh -c '[ -n "$(xdotool search --onlyvisible --name "^Tarnwick\$")" ]' || fail "no window shown"
  sleep 2
  panels=$(windows 320 | wc -l)
  shown=$(xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | wc -l || true)
  [ "$panels" -eq 1 ] || fail "$panels panels shown"
  [ "$shown" -eq 2 ] || fail "$shown windows titled Tarnwick shown (a panel and a welcome window expected)"
  kill -TERM "$first_pid"
  wait_for 20 sh -c "! kill -0 $first_pid" || fail "the running one did not quit within $((20 * ${TARNWICK_TEST_PATIENCE:-1})) s of SIGTERM"
  status=0
  wait "$first_pid" || status=$?
  first_pid=""
  [ "$status" -eq 0 ] || fail "the running one ended with status $status"
  if grep -qE "AddressSanitizer|runtime error" "$run/first.out" "$run/second.out"; then fail "sanitizer report"; fi
  rm -rf "$run"
done
echo "start-pairs-check: $count pairs of starts 0.1 s apart, one instance each time"
