#!/usr/bin/env bash
# Compiles every source of the README's build (Release, each source on its
# own, benchmarks included) as that build compiles it, without generating
# code: the test build puts 16 sources in one unit, where a source may use a
# name or a header that only another source of its unit brings, and this
# finds each such source. Sources the build generates (Qt's moc and
# resources) are left out: they are the same in both builds.
# Usage: check-plain-build.sh [BUILD-FOLDER]   (default build/plain-check)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain-check}
jobs=${TARNWICK_JOBS:-$(nproc)}

# The README's configuration, only configured.
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }

logs="$build/plain-check-logs"
rm -rf "$logs"
mkdir -p "$logs"
# One line per source: its folder, then its compile command with -c and -o
# replaced by -fsyntax-only, NUL-separated for xargs.
python3 - "$build/compile_commands.json" "$root" "$logs" >"$build/plain-check.commands" <<'EOF'
import json, shlex, sys
commands, root, logs = sys.argv[1], sys.argv[2], sys.argv[3]
for n, entry in enumerate(json.load(open(commands))):
    source = entry["file"]
    if not source.startswith(root + "/") or source.startswith(root + "/build/"):
        continue
    args = shlex.split(entry["command"])
    if "-o" in args:
        at = args.index("-o")
        del args[at:at + 2]
    args = [a for a in args if a != "-c"]
    args.insert(1, "-fsyntax-only")
    log = "%s/%d.log" % (logs, n)
    line = "cd %s && %s >%s 2>&1 || echo %s" % (shlex.quote(entry["directory"]), shlex.join(args),
                                                 shlex.quote(log), shlex.quote(source[len(root) + 1:]))
    sys.stdout.write(line + "\0")
EOF
count=$(tr -cd '\0' <"$build/plain-check.commands" | wc -c)
echo "check-plain-build.sh: compiling the $count sources of the README's build one by one ($jobs at a time)"
failed=$(xargs -0 -P "$jobs" -I{} bash -c '{}' <"$build/plain-check.commands" | sort)
if [ -n "$failed" ]; then
  echo "check-plain-build.sh: these sources do not compile on their own (the README's build fails there):" >&2
  echo "$failed" | sed 's/^/  /' >&2
  grep -h -m 3 'error:' "$logs"/*.log >&2 || true
  exit 1
fi
echo "check-plain-build.sh: every source of the README's build compiles on its own"
