#!/usr/bin/env bash
# Installs the build into a temporary prefix as `cmake --install` does for
# anyone, and starts what was installed from there: the command line reads
# the catalog installed beside it, and the application offers "Open at
# login", which its welcome window takes on Return and writes as the
# autostart entry of the installed program.
# Usage: install-check.sh BUILD-FOLDER
set -euo pipefail
build=$1

work=$(mktemp -d /tmp/tarnwick-install.XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() { end_session "$app_pid" "$work"; }
source "$(dirname "$0")/../../scripts/xvfb-session.sh"
trap cleanup EXIT
fail() { echo "install-check: $*" >&2; cat "$work/app.out" >&2 2>/dev/null || true; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "cmake --install failed"; }

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for file in bin/tarnwick bin/tarnwick-app share/applications/tarnwick.desktop \
            share/icons/hicolor/scalable/apps/tarnwick.svg share/tarnwick/waste-catalog.json \
            share/tarnwick/update.json "$libdir/nautilus/extensions-4/libtarnwick-nautilus.so" \
            share/icons/hicolor/scalable/emblems/emblem-tarnwick-compressed.svg; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/tarnwick" ] && [ -x "$prefix/bin/tarnwick-app" ] || fail "the programs are not executable"
desktop-file-validate "$prefix/share/applications/tarnwick.desktop" || fail "the desktop entry is not valid"
grep -qx 'Exec=tarnwick-app' "$prefix/share/applications/tarnwick.desktop" || fail "the desktop entry starts another program"
grep -qx 'Icon=tarnwick' "$prefix/share/applications/tarnwick.desktop" || fail "the desktop entry names another icon"

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run TARNWICK_SUPPORT_DIR=$work/support TZ=UTC
unset QT_QPA_PLATFORM TARNWICK_RESOURCE_DIR XDG_DATA_HOME XDG_CACHE_HOME
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The installed command line, found by name as on the PATH of its user.
PATH="$prefix/bin:$PATH" tarnwick self-check >"$work/self-check.out" 2>&1 || { cat "$work/self-check.out" >&2; fail "tarnwick self-check failed"; }
grep -qx "Support folder: $TARNWICK_SUPPORT_DIR" "$work/self-check.out" || fail "self-check names another support folder"
# Its cleanup catalog is the one installed beside it: an old thumbnail cache
# is one of its places.
mkdir -p "$HOME/.cache/thumbnails/large"
head -c 300000 /dev/urandom >"$HOME/.cache/thumbnails/large/a.png"
touch -d '60 days ago' "$HOME/.cache/thumbnails/large/a.png" "$HOME/.cache/thumbnails/large" "$HOME/.cache/thumbnails" "$HOME/.cache"
"$prefix/bin/tarnwick" waste --targeted >"$work/waste.out" 2>&1 || { cat "$work/waste.out" >&2; fail "tarnwick waste failed"; }
grep -qF "$HOME/.cache/thumbnails/large  [thumbnails," "$work/waste.out" ||
  { cat "$work/waste.out" >&2; fail "tarnwick waste did not list the thumbnails of the installed catalog"; }
rm -rf "$TARNWICK_SUPPORT_DIR"

start_xvfb "$work" || fail "Xvfb did not start"
"$prefix/bin/tarnwick-app" >"$work/app.out" 2>&1 &
app_pid=$!
# A fresh support folder: the welcome window, its "Open at login" switch on
# where the program may open at login. Return takes its choices.
# The welcome window is 380 wide, the panel of a desktop without a tray 320.
welcome_window() {
  local id
  for id in $(xdotool search --onlyvisible --name "^Tarnwick\$" 2>/dev/null); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "Width: 380\$"; then echo "$id"; return 0; fi
  done
  return 1
}
entry=$XDG_CONFIG_HOME/autostart/tarnwick.desktop
for _ in $(seq 300); do
  window=$(welcome_window) && xdotool windowfocus --sync "$window" key Return 2>/dev/null || true
  [ -e "$entry" ] && break
  running "$app_pid" || fail "the application ended"
  sleep 1
done
[ -e "$entry" ] || fail "no autostart entry after the welcome window was taken: Open at login was not offered"
grep -qx "Exec=\"$prefix/bin/tarnwick-app\"" "$entry" || fail "the autostart entry starts another program: $(cat "$entry")"

quit_by_sigterm "$app_pid" "$work/app.out" || fail "the installed application did not quit cleanly"
app_pid=""
echo "install-check: installed into $prefix; the installed tarnwick ran, and tarnwick-app opened at login as $entry"
