#!/usr/bin/env bash
# The desktop checks' waits read the machine's load as they go: a busy
# machine's tenths of a second count for less, so a wait outlasts the slower
# work it waits for, and a wait for what never comes still ends. A look for
# the tray icon outlasts a window that goes while the tree is read.
set -euo pipefail
source "$(dirname "$0")/../../scripts/xvfb-session.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "waits-check: $*" >&2; exit 1; }
export TARNWICK_TEST_PATIENCE=1 TARNWICK_TEST_LOADAVG="$work/loadavg"
load() { echo "$1 1.00 1.00 1/100 4242" >"$work/loadavg"; }

# The share a tenth of a second counts for, by load on eight processors.
export TARNWICK_TEST_CORES=8
while read -r average share; do
  load "$average"
  got=$(machine_share)
  [ "$got" = "$share" ] || fail "load $average on 8 processors counts $got hundredths, not $share"
done <<'TABLE'
0.50 100
8.00 100
12.34 64
16.00 50
400.00 5
TABLE
rm "$work/loadavg"
[ "$(machine_share)" = 100 ] || fail "an unreadable load does not count as an idle machine"

# A condition that holds at its 15th try: a one-second wait (ten tries of
# a tenth on an idle machine) gives up before it, and the same wait on a
# machine loaded ten times over (a hundred tries) sees it.
export TARNWICK_TEST_CORES=1
tries() { echo 0 >"$work/tries"; }
thirtieth() {
  local n
  n=$(($(cat "$work/tries") + 1))
  echo "$n" >"$work/tries"
  [ "$n" -ge 15 ] && echo "try $n"
}
load 0.10
tries
if wait_for 1 thirtieth; then fail "an idle machine's one-second wait made $(cat "$work/tries") tries"; fi
load 10.00
tries
out=$(await_result 1 thirtieth) || fail "a one-second wait on a machine loaded ten times over gave up after $(cat "$work/tries") tries"
[ "$out" = "try 15" ] || fail "await_result printed '$out', not what the successful try printed"

# What never comes ends the wait, loaded or not.
load 1.00
if wait_for 1 false; then fail "a wait for what never comes succeeded"; fi

# xwininfo fails, after part of the tree, when a window goes while it walks
# the tree, as the desktop's programs make and drop windows at any time: the
# icon is there all along and is found.
mkdir "$work/bin"
cat >"$work/bin/xwininfo" <<FAKE
#!/usr/bin/env bash
tries=\$(( \$(cat "$work/tree-tries" 2>/dev/null || echo 0) + 1 ))
echo "\$tries" >"$work/tree-tries"
echo '     0x400001 "trayer": ("panel" "trayer")  100x24+0+0  +1180+0'
if [ "\$tries" -lt 2 ]; then echo "X Error: 3: Bad Window: 0x80001d" >&2; exit 1; fi
echo '        0x400002 (has no name): ()  24x24+0+0  +1180+0'
echo '           0x600003 "Tarnwick": ("tarnwick-app" "Tarnwick")  22x22+1+1  +1181+1'
FAKE
chmod +x "$work/bin/xwininfo"
icon=$(PATH="$work/bin:$PATH" tray_icon_window Tarnwick) ||
  fail "a window gone while the tree was read hid the icon ($(cat "$work/tree-tries") reads)"
[ "$icon" = 0x600003 ] || fail "the icon found is '$icon', not the tray's 0x600003"
echo "waits-check: ok"
