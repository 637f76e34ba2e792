#!/usr/bin/env bash
# Builds Tarnwick and runs its main job, `tarnwick watch`, on this machine for
# the user who asked: started through sudo, the packages it needs are
# installed as root, and then the build and the job run as that user
# (SUDO_USER), over their home folder, with their support folder. The support
# folder is $TARNWICK_SUPPORT_DIR when set, else the one the application uses
# ($XDG_DATA_HOME/Tarnwick, else ~/.local/share/Tarnwick), so the estimate
# and the state are kept from one run to the next. A fresh support folder
# starts in dry run. Stop it with Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_BUILD:-$root/build/release}

if [ "$(id -u)" -eq 0 ]; then
  bash "$root/scripts/install-deps.sh" build
fi

# as_invoker CMD...: runs a command as the user the job is for.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  user=$SUDO_USER
  uid=$(id -u "$user")
  home=$(getent passwd "$user" | cut -d: -f6)
  runtime=/run/user/$uid
  # The user's own environment, not root's: root's XDG folders would put
  # the support folder and caches in /root.
  user_env=(HOME="$home" USER="$user" LOGNAME="$user")
  if [ -d "$runtime" ]; then user_env+=(XDG_RUNTIME_DIR="$runtime"); fi
  as_invoker() {
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR -u MAIL \
      "${user_env[@]}" setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
  }
  echo "run.sh: packages installed as root; building and running the main job as $user (uid $uid) over $home"
else
  user=$(id -un)
  home=$HOME
  as_invoker() { "$@"; }
  if [ "$(id -u)" -eq 0 ]; then
    echo "run.sh: running the main job as root over $home (start it with sudo to run it as yourself)"
  fi
fi

if ! as_invoker test -r "$root/CMakeLists.txt"; then
  echo "run.sh: $user cannot read the sources in $root; clone Tarnwick as $user, or where $user can read it" >&2
  exit 1
fi
if [ ! -e "$build" ]; then
  # The nearest folder that is there must let the user make the build tree.
  above=$(dirname "$build")
  while [ ! -e "$above" ]; do above=$(dirname "$above"); done
  if ! as_invoker test -w "$above"; then
    echo "run.sh: $user cannot make $build ($above is not theirs to write; a clone made as root?);" \
      "clone Tarnwick as $user, or set TARNWICK_BUILD to a folder $user can write" >&2
    exit 1
  fi
fi
if [ -e "$build" ] && ! as_invoker test -w "$build"; then
  echo "run.sh: $build was built by another user (root, by an earlier run); remove it or give it to $user" >&2
  exit 1
fi
as_invoker cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCHMARKS=OFF
as_invoker cmake --build "$build" -j "$(nproc)" --target tarnwick

tool="$build/Sources/tarnwick/tarnwick"
support=$(as_invoker "$tool" self-check 2>/dev/null | sed -n 's/^Support folder: //p' || true)
echo "run.sh: support folder $support (kept between runs; TARNWICK_SUPPORT_DIR names another)"

# Ctrl-C reaches the job too; it finishes the file it is on and stops.
exec_status=0
as_invoker "$tool" watch || exec_status=$?
exit "$exec_status"
