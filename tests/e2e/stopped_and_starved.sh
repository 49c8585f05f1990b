#!/usr/bin/env bash
# The stopped and the starved purge, repeated: ramsweep stopped (SIGSTOP) with
# its arena at 80% of a 1 GiB cgroup while another process takes 200 MiB, and
# ramsweep as nobody at nice 19 beside a steady allocator with every processor
# busy. Runs each --repeat times (default 40) in each build directory given
# (default: build/default and build/asan, which must be built), as root, and
# prints runs, exit statuses, OOM kills and processes lost per build.
#
#   tests/e2e/stopped_and_starved.sh [--repeat N] [BUILD_DIR...]
set -euo pipefail
cd "$(dirname "$0")/../.."

repeat=40
if [ "${1:-}" = "--repeat" ]; then
  repeat="$2"; shift 2
fi
builds=("$@")
((${#builds[@]})) || builds=(build/default build/asan)
if [ "$(id -u)" -ne 0 ]; then
  echo "stopped_and_starved: needs root (memory cgroups, private mount namespaces)" >&2
  exit 2
fi

status=0
for build in "${builds[@]}"; do
  log=$(mktemp)
  # The full form runs the starved purge in sanitized builds too.
  RAMSWEEP_CAMPAIGN=full "$build/tests/e2e/ramsweep_campaign_tests" --gtest_filter='StoppedPurge.*:StarvedPurge.*' \
    --gtest_repeat="$repeat" >"$log" 2>&1 || status=1
  echo "== $build: $(grep -c '^\[  FAILED  \] [A-Z].*ms)$' "$log" || true) failed test runs"
  awk '/^\[campaign\] / {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      s = f["scenario"]; runs[s]++; kills[s] += f["oom_kills"]; lost[s] += f["lost"]; exits[s, f["exit"]]++
      if (!((s, f["exit"]) in seen)) { seen[s, f["exit"]] = 1; codes[s] = codes[s] " " f["exit"] }
    }
    END {
      for (s in runs) {
        n = split(substr(codes[s], 2), list, " "); text = ""
        for (j = 1; j <= n; j++) { text = text (j > 1 ? ", " : "") list[j] " x" exits[s, list[j]] }
        printf "%s: %d runs, exit %s, OOM kills %d, processes lost %d\n", s, runs[s], text, kills[s], lost[s]
      }
    }' "$log"
  rm -f "$log"
done
exit "$status"
