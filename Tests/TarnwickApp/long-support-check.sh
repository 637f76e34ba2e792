#!/usr/bin/env bash
# A support folder whose path is too long for a socket: the application
# listens in the XDG_RUNTIME_DIR it was started with. A second start under
# another one cannot reach it: it says why and exits 1 within seconds,
# instead of waiting minutes for an answer that cannot come. A second start
# under the same one shows the running application's panel and exits 0.
# Usage: long-support-check.sh TARNWICK-APP
set -euo pipefail
app=$1

work=$(mktemp -d /tmp/tarnwick-long.XXXXXX)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
fail() {
  echo "long-support-check: $*" >&2
  for out in "$work"/*.out "$TARNWICK_SUPPORT_DIR/tarnwick.log"; do
    [ -f "$out" ] && { echo "--- $out" >&2; cat "$out" >&2; }
  done
  exit 1
}

export QT_QPA_PLATFORM=offscreen TZ=UTC
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export HOME=$work/home XDG_CONFIG_HOME=$work/config
export TARNWICK_SUPPORT_DIR=$work/$(printf 's%.0s' $(seq 120))/support
mkdir -p "$HOME" "$work/run1" "$work/run2"
chmod 700 "$work/run1" "$work/run2"

XDG_RUNTIME_DIR=$work/run1 "$app" >"$work/first.out" 2>&1 &
app_pid=$!
listening() { compgen -G "$work/run1/tarnwick-app-*" >/dev/null; }
wait_for 60 listening || fail "the first start never listened in its runtime folder"
running "$app_pid" || fail "the first start ended"

# The same runtime folder: the panel is shown.
XDG_RUNTIME_DIR=$work/run1 "$app" >"$work/same.out" 2>&1 || fail "a second start under the same XDG_RUNTIME_DIR failed"
grep -q "second start: showing the panel" "$TARNWICK_SUPPORT_DIR/tarnwick.log" || fail "the running one was not asked to show"

# Another runtime folder: said at once why not, well before the minutes a
# hand-over may take.
started=$SECONDS
status=0
XDG_RUNTIME_DIR=$work/run2 "$app" >"$work/other.out" 2>&1 || status=$?
took=$((SECONDS - started))
[ "$status" -eq 1 ] || fail "a second start under another XDG_RUNTIME_DIR ended with status $status"
grep -q "the support folder's path is too long for a socket" "$work/other.out" || fail "the second start did not say why"
grep -q "neither answers nor quits" "$work/other.out" && fail "the second start waited for an answer"
[ "$took" -lt 60 ] || fail "the second start took $took s to give up"
running "$app_pid" || fail "the first start ended"

quit_by_sigterm "$app_pid" "$work/first.out" || fail "the first start did not quit cleanly"
app_pid=""
echo "long-support-check: a start beyond the socket's reach says why in $took s; one under the same runtime folder is shown"
