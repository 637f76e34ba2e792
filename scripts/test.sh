#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, makes the XFS test volume, and runs every test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_TEST_BUILD:-$root/build/test}
jobs=${TARNWICK_JOBS:-$(nproc)}

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/install-deps.sh"
fi

bash "$root/scripts/check-platform-calls.sh"

# -O1 with line tables only: sanitizer reports keep their lines, and a 2-core
# CI machine compiles the tree in a fraction of a full debug build's time. The
# unity build cuts that again to about a quarter; it needs the names in each
# source's anonymous namespace to differ from those of the other sources.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCHMARKS=ON -DTARNWICK_UNITY=ON
cmake --build "$build" -j "$jobs"

# Screenshots to look at: the file manager's emblem at the size it is drawn
# on a file and enlarged, on a light and a dark background.
shots="$build/screenshots"
mkdir -p "$shots"
emblem="$root/Sources/TarnwickNautilus/emblem-tarnwick-compressed.svg"
for size in 16 128; do
  for background in white '#303030'; do
    name="emblem-tarnwick-compressed-$size-$([ "$background" = white ] && echo light || echo dark).png"
    rsvg-convert -w "$size" -h "$size" -b "$background" "$emblem" -o "$shots/$name"
  done
done
echo "screenshots in $shots"

# The clone, attribute and compression suites need a real copy-on-write volume:
# a loop-mounted XFS image with reflink. Only root can mount it; elsewhere those
# suites skip with a reason (and fail under CI).
volume_dir=""
cleanup() {
  if [ -n "$volume_dir" ]; then
    umount "$volume_dir/mnt" 2>/dev/null || umount -l "$volume_dir/mnt" 2>/dev/null || true
    rm -rf "$volume_dir"
  fi
}
trap cleanup EXIT

if [ "$(id -u)" -eq 0 ]; then
  volume_dir=$(mktemp -d /var/tmp/tarnwick-xfs.XXXXXX)
  # Tests that drop to another user must reach the volume through this folder.
  chmod 0755 "$volume_dir"
  truncate -s 2G "$volume_dir/xfs.img"
  mkfs.xfs -q -m reflink=1 "$volume_dir/xfs.img"
  mkdir "$volume_dir/mnt"
  if ! mount -o loop "$volume_dir/xfs.img" "$volume_dir/mnt"; then
    echo "test.sh: cannot mount the XFS test volume" >&2
    exit 1
  fi
  mkdir "$volume_dir/mnt/tests"
  # World-writable and sticky, so tests that drop to another user can use it too.
  chmod 1777 "$volume_dir/mnt/tests"
  export TARNWICK_TEST_XFS="$volume_dir/mnt/tests"
  echo "XFS test volume at $TARNWICK_TEST_XFS"
elif [ -n "${CI:-}" ]; then
  echo "test.sh: CI must run as root to mount the XFS test volume" >&2
  exit 1
else
  echo "test.sh: not root, so no XFS test volume: suites that need it will skip"
fi

export TZ=UTC
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh"
fi
