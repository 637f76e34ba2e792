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

# The tests' waits for what they need get longer limits on few cores or on a
# machine busy with other work, read before our own build loads it: a wait
# ends as soon as its condition holds, so only a hang takes longer to show.
if [ -z "${TARNWICK_TEST_PATIENCE:-}" ]; then
  cores=$(nproc)
  TARNWICK_TEST_PATIENCE=$(( (8 + cores - 1) / cores ))
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ "${load%.*}" -ge "$cores" ]; then TARNWICK_TEST_PATIENCE=$((TARNWICK_TEST_PATIENCE * 2)); fi
fi
export TARNWICK_TEST_PATIENCE

# The engine's workers yield to every other program by design (nice 19, idle
# disk class), so beside other work they would barely run and the tests
# would time out; here they keep normal priority. ThreadPriority's own test
# checks the lowering the programs do without this.
export TARNWICK_TEST_NORMAL_PRIORITY=1

# What the run needs, said before the build, which takes minutes.
if [ "$(id -u)" -ne 0 ]; then
  if [ -n "${CI:-}" ]; then
    echo "test.sh: CI must run as root to mount the test volumes" >&2
    exit 1
  fi
  echo "test.sh: not root, so no packages are installed, no test volumes are mounted (loop images need root)," \
    "the tests labelled root do not run, and the suites that need the volumes skip"
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "test.sh: as root: installs missing packages, makes the user $test_user, mounts three loop images" \
    "(XFS 2 GiB, btrfs 2 GiB, btrfs 512 MiB, sparse below /var/tmp) and runs the tests as $test_user"
  if ! losetup -f >/dev/null 2>&1; then
    echo "test.sh: no free loop device: the test volumes are loop-mounted images (modprobe loop; in a" \
      "container, give it /dev/loop-control and the loop devices)" >&2
    exit 1
  fi
  bash "$root/scripts/install-deps.sh" test
  # A system account without a home or a login shell; useradd picks its uid
  # (the highest free system uid, 999 on a fresh Debian). It is kept for the
  # next run.
  if ! id -u "$test_user" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$test_user"
  fi
fi

bash "$root/scripts/check-platform-calls.sh"
bash "$root/scripts/check-pipelines.sh"

# The test user reaches the build tree through every folder above it.
if [ "$(id -u)" -eq 0 ]; then
  above=$(dirname "$build")
  while [ ! -e "$above" ]; do above=$(dirname "$above"); done
  if ! setpriv --reuid="$test_user" --regid="$test_user" --clear-groups -- test -x "$above"; then
    echo "test.sh: the test user $test_user cannot reach $build (every folder above it must be open to others)" >&2
    exit 1
  fi
fi

# Each stage's time, printed when it ends, for the README's figures.
stage_started=$SECONDS
stage_done() {
  echo "test.sh: $1 took $(((SECONDS - stage_started) / 60)) min $(((SECONDS - stage_started) % 60)) s"
  stage_started=$SECONDS
}

# -O1 with line tables only: sanitizer reports keep their lines, and a 2-core
# CI machine compiles the tree in a fraction of a full debug build's time. The
# test programs, more than half of what is compiled, take -Og: about 40 % less
# compile time, and what they run is mostly the library's code at -O1. The
# unity build cuts that again to about a quarter; it needs the names in each
# source's anonymous namespace to differ from those of the other sources.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
  -DTARNWICK_TEST_COMPILE_OPTIONS=-Og \
  -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCHMARKS=ON -DTARNWICK_UNITY=ON \
  -DTARNWICK_TEST_PATIENCE="$TARNWICK_TEST_PATIENCE"
cmake --build "$build" -j "$jobs"
stage_done "the build"

# The README's build (Release, each source compiled on its own) must compile
# too: every source of it, compiled without generating code. It takes about
# 20 processor-minutes, so it runs beside the tests at the lowest priority,
# on the processors they leave idle while they wait, and is waited for at the
# end.
plain_log="$(dirname "$build")/plain-check.log"
nice -n 19 bash "$root/scripts/check-plain-build.sh" "$(dirname "$build")/plain-check" >"$plain_log" 2>&1 &
plain_pid=$!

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
  if [ -n "${plain_pid:-}" ]; then kill -- "$plain_pid" 2>/dev/null || true; fi
  if [ -n "${tsan_pid:-}" ]; then kill -- "$tsan_pid" 2>/dev/null || true; fi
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
fi

export TZ=UTC
echo "test.sh: the tests wait up to $TARNWICK_TEST_PATIENCE times their usual limits (TARNWICK_TEST_PATIENCE)," \
  "and the engine's workers keep normal priority (TARNWICK_TEST_NORMAL_PRIORITY)"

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
  # The install check's `cmake --install` writes its list of installed files
  # there too.
  mkdir -p "$build/Testing" "$build/screenshots"
  touch "$build/install_manifest.txt"
  chown -R "$test_user:$test_user" "$build/Testing" "$build/screenshots" "$build/install_manifest.txt"
else
  as_user() { "$@"; }
fi

# The application built a second time, with ThreadSanitizer, and run by
# Tests/TarnwickApp/tsan-check.sh on a desktop as the test user: start,
# panel, settings window, quit, and no report beyond the explained ones. Only
# what the application links is built (the core, the update package, the
# application; no tests, no benchmarks) and the check's canary, at -O1 in a
# unity build, without warnings as errors (GCC warns that it cannot check atomic fences): about 4
# processor-minutes. It runs beside the tests like the check of the README's
# build, its build at the lowest priority; the check itself, which waits on
# the desktop within time limits, at normal priority. Waited for at the end.
tsan_build=${TARNWICK_TSAN_BUILD:-$root/build/tsan}
tsan_log="$(dirname "$build")/tsan-check.log"
tsan_check() {
  nice -n 19 cmake -S "$root" -B "$tsan_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -g1" -DCMAKE_CXX_FLAGS="-O1 -g1" \
    -DTARNWICK_TSAN=ON -DTARNWICK_SANITIZE=OFF -DTARNWICK_WERROR=OFF -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_UNITY=ON
  nice -n 19 cmake --build "$tsan_build" -j "$jobs" --target tarnwick-app tarnwick-tsan-canary
  echo "test.sh: the application under ThreadSanitizer, as $test_user"
  as_user bash "$root/Tests/TarnwickApp/tsan-check.sh" "$tsan_build/Sources/TarnwickApp/tarnwick-app" \
    "$tsan_build/Tests/TarnwickApp/tarnwick-tsan-canary"
}
tsan_check >"$tsan_log" 2>&1 &
tsan_pid=$!

# Screenshots of the application's views, offscreen, for anyone to look at
# (not committed): the icon in its states and the panel, light and dark.
for appearance in light dark; do
  QT_QPA_PLATFORM=offscreen as_user "$build/Tests/TarnwickApp/tarnwick-app-screenshots" "$build/screenshots" \
    "$appearance" >/dev/null
done
echo "screenshots of the application in $build/screenshots"
stage_done "the test volumes and the screenshots"

# Two more tests than processors: several tests mostly wait for the engine's
# minute-long ticks, and would otherwise hold a processor's place idle. Both
# runs go to the end, and a failure in either fails the command.
failed=0
if [ "$(id -u)" -eq 0 ]; then
  echo "test.sh: the tests labelled root, as root"
  ctest --test-dir "$build" --output-on-failure -j "$((jobs + 2))" -L root || failed=1
  stage_done "the tests labelled root"
  chown -R "$test_user:$test_user" "$build/Testing" "$build/screenshots"
  echo "test.sh: every other test, as $test_user (uid $(id -u "$test_user"))"
else
  echo "test.sh: not root, so the tests labelled root do not run"
fi
as_user ctest --test-dir "$build" --output-on-failure -j "$((jobs + 2))" -LE root || failed=1
stage_done "the other tests"
# The tests are done with the processors: what still runs beside them goes on
# at normal priority (root may raise it again), since at the lowest it would
# barely move on a machine busy with other work.
renice_tree() {
  local child
  renice -n 0 -p "$1" >/dev/null 2>&1 || true
  for child in $(pgrep -P "$1"); do renice_tree "$child"; done
}
for pid in ${plain_pid:-} ${tsan_pid:-}; do renice_tree "$pid"; done
if ! wait "$plain_pid"; then failed=1; fi
plain_pid=""
cat "$plain_log"
stage_done "the rest of the check of the README's build"
if ! wait "$tsan_pid"; then failed=1; fi
tsan_pid=""
cat "$tsan_log"
stage_done "the rest of the ThreadSanitizer check"

if [ "$failed" -ne 0 ]; then
  echo "test.sh: tests failed" >&2
  exit 1
fi

if [ -x "$root/scripts/fuzz.sh" ]; then
  bash "$root/scripts/fuzz.sh"
  stage_done "the fuzz stage"
fi
