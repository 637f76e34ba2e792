#!/usr/bin/env bash
# Builds Tarnwick and runs its main job, `tarnwick watch`, on this machine:
# the default folders in dry run, as a fresh installation starts. The support
# folder is $TARNWICK_SUPPORT_DIR when set; otherwise a temporary one that is
# removed again when the job ends. Stop it with Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BUILD:-$root/build/release}

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/install-deps.sh"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)" --target tarnwick

if [ -z "${TARNWICK_SUPPORT_DIR:-}" ]; then
  TARNWICK_SUPPORT_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-support.XXXXXX")
  trap 'rm -rf "$TARNWICK_SUPPORT_DIR"' EXIT
  echo "run.sh: temporary support folder $TARNWICK_SUPPORT_DIR (removed at the end;" \
       "set TARNWICK_SUPPORT_DIR to keep one)"
fi
export TARNWICK_SUPPORT_DIR

# Not exec: the temporary folder is removed once the job has stopped. Ctrl-C
# reaches the job too; it finishes the file it is on and stops.
status=0
"$build/Sources/tarnwick/tarnwick" watch || status=$?
exit "$status"
