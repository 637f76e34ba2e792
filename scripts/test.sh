#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, makes the XFS and btrfs test volumes, and runs
# every test: as root only the suites labelled root (their names end in
# AsRoot), everything else as the ordinary user tarnwick-test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_TEST_BUILD:-$root/build/test}
jobs=${TARNWICK_JOBS:-$(nproc)}
test_user=tarnwick-test

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/install-deps.sh"
  # A system account without a home or a login shell; useradd picks its uid
  # (the highest free system uid, 999 on a fresh Debian). It is kept for the
  # next run.
  if ! id -u "$test_user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$test_user"
  fi
fi

bash "$root/scripts/check-platform-calls.sh"

# -O1 with line tables only: sanitizer reports keep their lines, and a 2-core
# CI machine compiles the tree in a fraction of a full debug build's time. The
# test programs, more than half of what is compiled, take -Og: about 40 % less
# compile time, and what they run is mostly the library's code at -O1. The
# unity build cuts that again to about a quarter; it needs the names in each
# source's anonymous namespace to differ from those of the other sources.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DTARNWICK_TEST_COMPILE_OPTIONS=-Og \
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

# The clone, attribute and emulated-format suites need a real copy-on-write
# volume: a loop-mounted XFS image with reflink. Native compression,
# decompression, recovery and the crash matrix need btrfs: one image mounted
# without a compress option, and a small one mounted with compress-force,
# where every write is stored compressed already. The second is made here
# rather than by the tests, because only root can mount and the tests also
# run pieces as another user. Only root can mount them; elsewhere those suites
# skip with a reason (and fail under CI).
volume_dir=""
mount_dir=""
user_home=""
cleanup() {
  if [ -n "$mount_dir" ]; then
    for mnt in "$mount_dir"/xfs "$mount_dir"/btrfs "$mount_dir"/force; do
      if mountpoint -q "$mnt" 2>/dev/null; then
        umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
      fi
      rmdir "$mnt" 2>/dev/null || true
    done
    rmdir "$mount_dir" 2>/dev/null || true
  fi
  if [ -n "$volume_dir" ]; then
    rm -rf "$volume_dir"
  fi
  if [ -n "$user_home" ]; then
    rm -rf "$user_home"
  fi
}
trap cleanup EXIT

# mount_image TYPE IMAGE FOLDER [OPTIONS]: mounts a loop image and makes its
# test folder. The volume belongs to the test user, as a user's own disk
# would: its Trash (.Trash-UID) and the self-check's probe go at its top. The
# test folder is world-writable and sticky, since the tests run as root that
# drop to yet another user use it too.
mount_image() {
  local type=$1 image=$2 folder=$3 options=${4:-}
  mkdir "$folder"
  if ! mount -t "$type" -o "loop${options:+,$options}" "$image" "$folder"; then
    echo "test.sh: cannot mount the $type test volume ($image)" >&2
    exit 1
  fi
  mkdir "$folder/tests"
  chown "$test_user:$test_user" "$folder" "$folder/tests"
  chmod 1777 "$folder/tests"
}

if [ "$(id -u)" -eq 0 ]; then
  # The images on disk below /var/tmp; the mount points outside /var, whose
  # folders the path policy keeps out of scope as the system's own.
  volume_dir=$(mktemp -d /var/tmp/tarnwick-volumes.XXXXXX)
  mount_dir=$(mktemp -d /tmp/tarnwick-volumes.XXXXXX)
  # The test user, and tests that drop to another user, reach the volumes
  # through this folder.
  chmod 0755 "$mount_dir"
  truncate -s 2G "$volume_dir/xfs.img"
  mkfs.xfs -q -m reflink=1 "$volume_dir/xfs.img"
  mount_image xfs "$volume_dir/xfs.img" "$mount_dir/xfs"
  truncate -s 2G "$volume_dir/btrfs.img"
  mkfs.btrfs -q "$volume_dir/btrfs.img"
  mount_image btrfs "$volume_dir/btrfs.img" "$mount_dir/btrfs"
  truncate -s 512M "$volume_dir/force.img"
  mkfs.btrfs -q "$volume_dir/force.img"
  mount_image btrfs "$volume_dir/force.img" "$mount_dir/force" compress-force=zstd
  export TARNWICK_TEST_XFS="$mount_dir/xfs/tests"
  export TARNWICK_TEST_BTRFS="$mount_dir/btrfs/tests"
  export TARNWICK_TEST_BTRFS_FORCE="$mount_dir/force/tests"
  echo "test volumes: XFS at $TARNWICK_TEST_XFS, btrfs at $TARNWICK_TEST_BTRFS," \
    "btrfs with compress-force at $TARNWICK_TEST_BTRFS_FORCE"
elif [ -n "${CI:-}" ]; then
  echo "test.sh: CI must run as root to mount the test volumes" >&2
  exit 1
else
  echo "test.sh: not root, so no test volumes: suites that need them will skip"
fi

export TZ=UTC

# as_user CMD...: runs a command as the test user when this script runs as
# root (with a home folder and runtime folder of its own, none of root's
# session), else as the user running the script.
if [ "$(id -u)" -eq 0 ]; then
  user_home=$(mktemp -d /tmp/tarnwick-test-home.XXXXXX)
  mkdir -m 0700 "$user_home/run"
  chown -R "$test_user:$test_user" "$user_home"
  chmod 0700 "$user_home"
  as_user() {
    env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
      -u XDG_STATE_HOME -u TARNWICK_SUPPORT_DIR \
      HOME="$user_home" USER="$test_user" LOGNAME="$test_user" XDG_RUNTIME_DIR="$user_home/run" \
      setpriv --reuid="$test_user" --regid="$test_user" --clear-groups -- "$@"
  }
  if ! as_user test -x "$build/Tests/tests_Platform"; then
    echo "test.sh: the test user $test_user cannot reach $build (every folder above it must be open to others)" >&2
    exit 1
  fi
  # What CTest and the tests write in the build tree belongs to the test user.
  mkdir -p "$build/Testing" "$build/screenshots"
  chown -R "$test_user:$test_user" "$build/Testing" "$build/screenshots"
else
  as_user() { "$@"; }
fi

# Screenshots of the application's views, offscreen, for anyone to look at
# (not committed): the icon in its states and the panel, light and dark.
for appearance in light dark; do
  QT_QPA_PLATFORM=offscreen as_user "$build/Tests/TarnwickApp/tarnwick-app-screenshots" "$build/screenshots" \
    "$appearance" >/dev/null
done
echo "screenshots of the application in $build/screenshots"

# Two more tests than processors: several tests mostly wait for the engine's
# minute-long ticks, and would otherwise hold a processor's place idle. Both
# runs go to the end, and a failure in either fails the command.
failed=0
if [ "$(id -u)" -eq 0 ]; then
  echo "test.sh: the tests labelled root, as root"
  ctest --test-dir "$build" --output-on-failure -j "$((jobs + 2))" -L root || failed=1
  chown -R "$test_user:$test_user" "$build/Testing" "$build/screenshots"
  echo "test.sh: every other test, as $test_user (uid $(id -u "$test_user"))"
else
  echo "test.sh: not root, so the tests labelled root do not run"
fi
as_user ctest --test-dir "$build" --output-on-failure -j "$((jobs + 2))" -LE root || failed=1
if [ "$failed" -ne 0 ]; then
  echo "test.sh: tests failed" >&2
  exit 1
fi

if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh"
fi
