#!/usr/bin/env bash
# Installs the Debian packages one of Tarnwick's commands needs:
#   install-deps.sh build   what building Tarnwick and running its main job
#                           need (scripts/run.sh)
#   install-deps.sh test    that, and the tools of the tests, the benchmarks
#                           and the fuzzing (scripts/test.sh)
#   install-deps.sh --list build|test   prints the list and installs nothing
# No package here removes or breaks one a desktop has: FUSE is FUSE 3, which
# GNOME's gvfs-fuse and the desktop portal use too (bindfs runs over it).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libsqlite3-dev
  nlohmann-json3-dev
  libssl-dev
  uuid-dev
  libutf8proc-dev
  libsystemd-dev
  libzstd-dev
  libcurl4-openssl-dev libsodium-dev
  libnautilus-extension-dev
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript
  libxcb1-dev
)
test_packages=(
  clang libclang-rt-14-dev
  libbenchmark-dev
  sqlite3
  xfsprogs util-linux e2fsprogs libcap2-bin passwd
  btrfs-progs btrfs-compsize
  python3 time
  bindfs fuse3
  libglib2.0-bin gvfs gvfs-daemons dbus
  librsvg2-bin
  qml6-module-qttest
  fonts-dejavu-core xvfb xauth imagemagick xdotool x11-utils
  openbox trayer xcompmgr tint2
  libx11-dev libxext-dev
  desktop-file-utils stress-ng
)

usage() {
  echo "usage: install-deps.sh [--list] build|test" >&2
  exit 2
}
list_only=false
if [ "${1:-}" = --list ]; then list_only=true; shift; fi
case ${1:-} in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) usage ;;
esac
if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # Never a removal: apt-get stops instead of taking away a package the
  # machine has.
  apt-get install -y --no-install-recommends --no-remove "${missing[@]}"
fi
