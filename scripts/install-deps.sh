#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libssl-dev
  uuid-dev
  libutf8proc-dev
  libsystemd-dev
  xfsprogs util-linux e2fsprogs libcap2-bin passwd
  btrfs-progs btrfs-compsize libzstd-dev
  python3 time
  bindfs fuse
  libglib2.0-bin gvfs gvfs-daemons dbus
  libcurl4-openssl-dev libsodium-dev
  libnautilus-extension-dev librsvg2-bin
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qttest
  libxcb1-dev
  fonts-dejavu-core xvfb xauth imagemagick xdotool x11-utils
  openbox trayer xcompmgr tint2
  desktop-file-utils stress-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
