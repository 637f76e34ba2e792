#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# runs each for a bounded time, seeded from the LZFSE vectors kept with the tests. Any
# finding (crash, sanitizer report, leak, timeout) fails the script.
#   TARNWICK_FUZZ_SECONDS  time per target (default 60)
#   TARNWICK_FUZZ_BUILD    build folder (default build/fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARNWICK_FUZZ_BUILD:-$root/build/fuzz}
seconds=${TARNWICK_FUZZ_SECONDS:-60}
vectors=$root/Tests/Codec/testdata/lzfse
jobs=${TARNWICK_JOBS:-$(nproc)}

if [ ! -f "$vectors/MANIFEST.tsv" ]; then
  echo "fuzz.sh: no LZFSE vectors at $vectors" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTARNWICK_FUZZ=ON -DTARNWICK_BENCHMARKS=OFF -DTARNWICK_SANITIZE=OFF -DTARNWICK_WERROR=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_LzfseDecoder fuzz_DecmpfsRead

work="$build/fuzz-work"
rm -rf "$work"
mkdir -p "$work/decoder-seeds" "$work/decoder-corpus" "$work/decmpfs-seeds" "$work/decmpfs-corpus" "$work/artifacts"

# Decoder seeds: every stored stream up to 300 KB (valid, decoder-only and corrupt ones).
find "$vectors" -name '*.lzfse' -size -300k -exec cp {} "$work/decoder-seeds/" \;

# File seeds: u16 header length, "com.apple.decmpfs", then the fork.
python3 - "$vectors" "$work/decmpfs-seeds" <<'PY'
import os, struct, sys
vectors, out = sys.argv[1], sys.argv[2]
def stream(name):
    with open(os.path.join(vectors, name + ".lzfse"), "rb") as f:
        return f.read()
def header(kind, size):
    return struct.pack("<IIQ", 0x636D7066, kind, size)
def seed(name, value, fork=b""):
    with open(os.path.join(out, name), "wb") as f:
        f.write(struct.pack("<H", len(value)) + value + fork)
def fork(blocks):
    table = [4 * (len(blocks) + 1)]
    for b in blocks:
        table.append(table[-1] + len(b))
    return struct.pack("<%dI" % len(table), *table) + b"".join(blocks)
seed("inline-text-1k", header(11, 1024) + stream("text-1k"))
seed("inline-lzvn-allops", header(11, 169) + stream("lzvn-allops"))
seed("inline-empty", header(11, 0) + stream("empty"))
seed("fork-text-4096", header(12, 4096), fork([stream("text-4096")]))
seed("fork-zeros-64k", header(12, 65536), fork([stream("zeros-64k")]))
seed("fork-two-blocks", header(12, 65537), fork([stream("text-64k"), stream("byte-1")]))
seed("fork-empty", header(12, 0), fork([]))
seed("bad-type", header(9, 100), fork([stream("text-1k")]))
PY

# The file target keeps its test file where attributes may be large: tmpfs
# when there is one, else the build folder's volume.
files_dir="$work"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  files_dir=$(mktemp -d /dev/shm/tarnwick-fuzz.XXXXXX)
  trap 'rm -rf "$files_dir"' EXIT
fi

run() {
  local target=$1 corpus=$2 seeds=$3 maxlen=$4
  echo "fuzz.sh: $target for ${seconds}s"
  if ! TMPDIR="$files_dir" "$build/Fuzz/$target" "$corpus" "$seeds" \
      -max_total_time="$seconds" -max_len="$maxlen" -timeout=20 -rss_limit_mb=2560 \
      -artifact_prefix="$work/artifacts/$target-" -print_final_stats=1 2>"$work/$target.log"; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz.sh: $target found a failure; inputs kept in $work/artifacts" >&2
    exit 1
  fi
  tail -n 12 "$work/$target.log"
}

# Both targets at once where there are two processors: they are independent.
if [ "$jobs" -ge 2 ]; then
  run fuzz_LzfseDecoder "$work/decoder-corpus" "$work/decoder-seeds" 300000 &
  decoder=$!
  run fuzz_DecmpfsRead "$work/decmpfs-corpus" "$work/decmpfs-seeds" 140000 &
  decmpfs=$!
  status=0
  wait "$decoder" || status=1
  wait "$decmpfs" || status=1
  [ "$status" -eq 0 ] || exit 1
else
  run fuzz_LzfseDecoder "$work/decoder-corpus" "$work/decoder-seeds" 300000
  run fuzz_DecmpfsRead "$work/decmpfs-corpus" "$work/decmpfs-seeds" 140000
fi
echo "fuzz.sh: no findings"
