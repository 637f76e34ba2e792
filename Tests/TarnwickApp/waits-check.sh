#!/usr/bin/env bash
# The desktop checks' waits read the machine's load as they go: a busy
# machine's tenths of a second count for less, so a wait outlasts the slower
# work it waits for, and a wait for what never comes still ends.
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
echo "waits-check: ok"
