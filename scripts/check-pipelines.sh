#!/usr/bin/env bash
# Fails when a bash script that sets pipefail ends a pipeline with a reader
# that may stop before its input ends (grep -q, grep -m, head): the writer
# then dies of SIGPIPE, the pipeline fails although the reader found what it
# wanted, and the script takes a match for a miss, by timing alone.
# Lines that hand the pipeline to `sh -c` run without pipefail and pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

hits=""
while IFS= read -r script; do
  # xvfb-session.sh is sourced by scripts that set pipefail.
  if grep -qE 'set -[a-z]*o pipefail|set -o pipefail' "$script" || [[ $script == scripts/xvfb-session.sh ]]; then
    found=$(grep -nE '(^|[^|])\|[[:space:]]*(grep[[:space:]]+(-[[:alpha:]]*[qm]|--quiet|--max-count)|head([[:space:]]|$))' "$script" |
      grep -vE "sh -c|^[0-9]+:[[:space:]]*#" || true)
    [ -z "$found" ] || hits+=$(printf '%s\n' "$found" | sed "s|^|$script:|")$'\n'
  fi
done < <(git ls-files '*.sh' .ci/run)
if [ -n "$hits" ]; then
  echo "Pipelines under pipefail that end in a reader which may stop early (SIGPIPE fails them by timing):" >&2
  printf '%s' "$hits" >&2
  exit 1
fi
echo "pipeline check: no pipeline under pipefail ends in an early-stopping reader"
