#!/usr/bin/env bash
# Removes what `cmake --install` put below PREFIX, as its list there
# (share/tarnwick/install-manifest.txt) names it: the files, then the folders
# the install made once they are empty, and the autostart entry of the user
# who runs this (through sudo: of SUDO_USER) when it starts this prefix's
# program. An icon cache the install's folders hold is made again without
# Tarnwick's icons, or removed with a folder the install made.
# Usage: uninstall.sh PREFIX
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: uninstall.sh PREFIX (the install prefix: /usr/local, ~/.local, /opt/tarnwick ...)" >&2
  exit 2
fi
prefix=${1%/}
manifest=$prefix/share/tarnwick/install-manifest.txt
if [ ! -f "$manifest" ]; then
  echo "uninstall.sh: $manifest is missing: Tarnwick was not installed into $prefix (or by an older build)" >&2
  exit 1
fi
if [ ! -w "$prefix/share/tarnwick" ]; then
  echo "uninstall.sh: $prefix is not yours to change; run it as the user who installed (sudo for /usr/local)" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  config=$(getent passwd "$SUDO_USER" | cut -d: -f6)/.config
else
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  [ "${config#/}" != "$config" ] || config=$HOME/.config
fi
entry=$config/autostart/tarnwick.desktop
# The application writes the real path it runs from, which a linked home
# changes.
real=$(realpath "$prefix")
if [ -f "$entry" ] && grep -qxF -e "Exec=\"$prefix/bin/tarnwick-app\"" -e "Exec=\"$real/bin/tarnwick-app\"" "$entry"; then
  rm -f "$entry"
  echo "uninstall.sh: removed the autostart entry $entry"
fi

files=()
folders=()
while IFS= read -r line; do
  case $line in
    '') ;;
    ./) folders+=("$prefix") ;;
    */) folders+=("$prefix/${line%/}") ;;
    /*) files+=("$line") ;;
    *) files+=("$prefix/$line") ;;
  esac
done <"$manifest"

for file in "${files[@]}"; do
  if [ -f "$file" ] || [ -L "$file" ]; then rm -f "$file"; fi
done

# Deepest first, so a folder's emptied subfolders are gone before it.
remove_empty_folders() {
  local folder
  printf '%s\n' "${folders[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2- |
    while IFS= read -r folder; do
      if [ -d "$folder" ] && [ -z "$(ls -A "$folder")" ]; then rmdir "$folder"; fi
    done
}
remove_empty_folders

hicolor=$prefix/share/icons/hicolor
if [ -f "$hicolor/icon-theme.cache" ]; then
  if printf '%s\n' "${folders[@]}" | grep -xF "$hicolor" >/dev/null && [ "$(ls -A "$hicolor")" = icon-theme.cache ]; then
    rm -f "$hicolor/icon-theme.cache"
    remove_empty_folders
  elif command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -f -t "$hicolor" || true
  fi
fi
echo "uninstall.sh: Tarnwick removed from $prefix"
