#!/usr/bin/env bash
# Builds Tarnwick and runs its main job on this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BUILD:-$root/build/release}

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/install-deps.sh"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCHMARKS=OFF
cmake --build "$build" -j "$(nproc)"

exec "$build/Sources/tarnwick/tarnwick" self-check "$@"
