#!/usr/bin/env bash
# Runs the desktop application for bench_Resting on a private Xvfb desktop
# (window manager, compositor, session bus, tray host) with its files in
# FOLDER; the caller's environment names the support folder and home.
# Writes the application's pid to FOLDER/app.pid once its icon is in the
# tray, then waits; a SIGTERM ends the application and the desktop.
# Usage: app-desktop.sh FOLDER TARNWICK-APP
set -euo pipefail
folder=$1
app=$2
xvfb_pid=""
app_pid=""
source "$(dirname "$0")/../scripts/xvfb-session.sh"
finish() {
  trap - TERM EXIT
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  stop_session
  exit 0
}
trap finish TERM EXIT

start_xvfb "$folder" || { echo "app-desktop: Xvfb did not start" >&2; exit 1; }
unset QT_QPA_PLATFORM
start_desktop "$folder" || { echo "app-desktop: the desktop did not start" >&2; exit 1; }
"$app" >"$folder/app.out" 2>&1 &
app_pid=$!
icon_shown_or_ended() { tray_icon_window Tarnwick || ! running "$app_pid"; }
wait_for 60 icon_shown_or_ended && tray_icon_window Tarnwick >/dev/null ||
  { echo "app-desktop: no icon in the tray: $(cat "$folder/app.out")" >&2; exit 1; }
echo "$app_pid" >"$folder/app.pid"
wait "$app_pid" || true
app_pid=""
