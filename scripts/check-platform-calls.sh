#!/usr/bin/env bash
# Fails when code outside the platform layer calls the raw file-system
# functions that the layer wraps: a raw read of a compressed file reads an
# empty file, and a raw date or attribute call skips the emulation. Folder
# listings and walks of trees, links (the descriptor links of /proc too), the
# session's buses and the X server are asked through the layer as well, and
# so are the names of files and folders (made, removed, resolved, locked).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

calls='pread|pwrite|preadv|pwritev|fstat|lstat|statx|fstatat|fgetxattr|fsetxattr|lgetxattr|lsetxattr|getxattr|setxattr|removexattr|fremovexattr|lremovexattr|listxattr|flistxattr|llistxattr|ioctl|renameat|renameat2|utimensat|futimens|utimes|futimes|lutimes|fsync|fdatasync|ftruncate|copy_file_range|posix_fadvise|statfs|fstatfs'
calls+='|opendir|fdopendir|readdir|readlink|readlinkat|fts_[a-z]+|nftw|ftw|sd_bus_[a-z_]+|XOpenDisplay'
calls+='|realpath|flock|mkdtemp|openat|unlinkat|mkdirat|fchmodat'
# Names that methods share as well: only the global ones are the kernel's.
named='open|stat|access|rename|unlink|mkdir|rmdir|chmod|fchmod|chown|symlink|link|truncate'
# std::filesystem calls that touch the disk.
disk='exists|remove|remove_all|create_directory|create_directories|directory_iterator|recursive_directory_iterator'
disk+='|is_directory|is_regular_file|is_symlink|status|symlink_status|canonical|weakly_canonical|file_size'
disk+='|last_write_time|rename|copy|copy_file|read_symlink|temp_directory_path|space|permissions|equivalent'
sources=(Sources --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc')
hits=$( { grep -rnE "(^|[^_a-zA-Z0-9.>:])(::)?($calls)[[:space:]]*\(" "${sources[@]}" \
            | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'
          grep -rnE "(^|[^_a-zA-Z0-9.>:])::($named)[[:space:]]*\(" "${sources[@]}" \
            | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'
          grep -rnE "(std::filesystem|[^_a-zA-Z0-9]fs)::($disk)[^_a-zA-Z0-9]" "${sources[@]}" \
            | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'
          grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(fts|ftw)\.h>' "${sources[@]}"
        } | grep -v '^Sources/TarnwickCore/Platform/' || true)
if [ -n "$hits" ]; then
  echo "Raw system calls outside Sources/TarnwickCore/Platform/:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "platform-call check: no raw system calls outside the platform layer"
