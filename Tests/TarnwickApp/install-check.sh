#!/usr/bin/env bash
# Installs the build into a temporary prefix as `cmake --install` does for
# anyone, and starts what was installed from there: the command line reads
# the catalog installed beside it, and the application offers "Open at
# login", which its welcome window takes on Return and writes as the
# autostart entry of the installed program; scripts/uninstall.sh then removes
# all of it.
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

for file in bin/tarnwick bin/tarnwick-app share/applications/tarnwick.desktop \
            share/icons/hicolor/scalable/apps/tarnwick.svg share/tarnwick/waste-catalog.json \
            share/tarnwick/update.json lib/nautilus/extensions-4/libtarnwick-nautilus.so \
            share/icons/hicolor/scalable/emblems/emblem-tarnwick-compressed.svg; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/tarnwick" ] && [ -x "$prefix/bin/tarnwick-app" ] || fail "the programs are not executable"
desktop-file-validate "$prefix/share/applications/tarnwick.desktop" || fail "the desktop entry is not valid"
# By its full path: a bin folder made by this install is on no PATH before
# the next login.
grep -qx "Exec=\"$prefix/bin/tarnwick-app\"" "$prefix/share/applications/tarnwick.desktop" ||
  fail "the desktop entry starts another program: $(grep Exec "$prefix/share/applications/tarnwick.desktop")"
# The install's own list names everything below the prefix, which it made:
# the self-update exchanges only such a prefix, and the uninstall removes it.
manifest=$prefix/share/tarnwick/install-manifest.txt
(cd "$prefix" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \); echo ./) | sort >"$work/tree"
sort "$manifest" | diff - "$work/tree" >&2 || fail "the install manifest does not list what was installed"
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
    if xwininfo -id "$id" 2>/dev/null | grep "Width: 380\$" >/dev/null; then echo "$id"; return 0; fi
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

# The uninstall leaves nothing behind: no file, no folder the install made,
# no autostart entry naming a program that is gone.
uninstall=$(dirname "$0")/../../scripts/uninstall.sh
bash "$uninstall" "$prefix" >"$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out" >&2; fail "uninstall.sh failed"; }
[ ! -e "$prefix" ] || fail "the uninstall left $(find "$prefix")"
[ ! -e "$entry" ] || fail "the uninstall left the autostart entry"
# Into a prefix shared with another program, it takes only Tarnwick's and
# makes the icon cache again without its icons.
shared=$work/shared
mkdir -p "$shared/bin" "$shared/share/icons/hicolor/scalable/apps"
echo other >"$shared/bin/other-tool"
echo '<svg/>' >"$shared/share/icons/hicolor/scalable/apps/other.svg"
(cd "$shared" && find . | sort) >"$work/shared-before"
cmake --install "$build" --prefix "$shared" >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "cmake --install into a shared prefix failed"; }
gtk-update-icon-cache -q -f -t "$shared/share/icons/hicolor"
bash "$uninstall" "$shared" >"$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out" >&2; fail "uninstall.sh failed"; }
(cd "$shared" && find . | sort) | grep -vx './share/icons/hicolor/icon-theme.cache' | diff "$work/shared-before" - >&2 ||
  fail "the uninstall from a shared prefix removed too much or too little"
! grep -q tarnwick "$shared/share/icons/hicolor/icon-theme.cache" || fail "the icon cache still lists Tarnwick's icons"
echo "install-check: installed into $prefix; the installed tarnwick ran, and tarnwick-app opened at login as $entry"
