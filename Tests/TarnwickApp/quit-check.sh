#!/usr/bin/env bash
# SIGTERM reaches the application under a real X server while its welcome
# window is open over a settings.json it cannot read: it exits 0, asks
# nothing, and leaves the user's file byte for byte as it was.
# Usage: quit-check.sh TARNWICK-APP
set -euo pipefail
app=$1

work=$(mktemp -d /tmp/tarnwick-quit.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() { echo "quit-check: $*" >&2; cat "$work/app.out" >&2 2>/dev/null || true; exit 1; }

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=$work/support TZ=UTC
unset QT_QPA_PLATFORM
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TARNWICK_SUPPORT_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The user's half-edited file: the application must neither replace nor "repair" it.
printf '{"version": 7, "idleMinutes": 0, "paused": tru\n' >"$TARNWICK_SUPPORT_DIR/settings.json"
cp -p "$TARNWICK_SUPPORT_DIR/settings.json" "$work/settings.copy"

start_xvfb "$work" || fail "Xvfb did not start"

"$app" >"$work/app.out" 2>&1 &
app_pid=$!
# The panel's window fallback and the welcome window, both titled Tarnwick.
wait_for 600 sh -c '[ "$(xdotool search --onlyvisible --name "^Tarnwick\$" | wc -l)" -ge 2 ]' ||
  fail "the welcome window did not open"
# SIGTERM while the window opens or stands: the application quits, asks
# nothing and exits 0; however long that takes on a busy machine, a hang is
# the test's timeout.
quit_by_sigterm "$app_pid" "$work/app.out" || fail "the application did not quit cleanly"
app_pid=""
cmp -s "$TARNWICK_SUPPORT_DIR/settings.json" "$work/settings.copy" || fail "settings.json changed: $(cat "$TARNWICK_SUPPORT_DIR/settings.json")"
[ ! -e "$TARNWICK_SUPPORT_DIR/settings.json.bak" ] || fail "settings.json was backed up for an overwrite"
echo "quit-check: quit on SIGTERM with the welcome window open; settings.json untouched"
