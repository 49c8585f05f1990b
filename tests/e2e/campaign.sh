#!/usr/bin/env bash
# The full reliability campaign of ramsweep, as root:
#   - every pressure scenario (256 MiB, 1 GiB and 4 GiB cgroups: cache full, a
#     holder of anonymous memory, both), 2 and 4 runs at once, SIGTERM and
#     SIGINT 20, 50 and 100 ms into a 4 GiB purge: RAMSWEEP_CAMPAIGN=full,
#     repeated --repeat times;
#   - the chain's fault-injected paths (an unreadable kernel, RLIMIT_AS,
#     no plug-in, nobody) and every bad kernel file, repeated as often;
#   - ramsweep under valgrind's memcheck, once;
#   - with --host only: the host scenario, a host-wide purge beside a holder of
#     60% of the machine's available memory. It disturbs everything else on the
#     machine for about a minute: never run it where others work.
# Then prints the table of docs/reliability.md: runs, exit statuses, OOM
# kills and processes lost per scenario. Exits non-zero when any test failed.
#
#   tests/e2e/campaign.sh [--repeat N] [--host] [--build-dir DIR]
#
# Without --build-dir it builds the "default" preset (build/default).
set -euo pipefail
cd "$(dirname "$0")/../.."

repeat=10
host=0
build=""
while (($#)); do
  case "$1" in
    --repeat) repeat="$2"; shift 2 ;;
    --host) host=1; shift ;;
    --build-dir) build="$2"; shift 2 ;;
    *) echo "usage: $0 [--repeat N] [--host] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "campaign: needs root (memory cgroups, private mount namespaces)" >&2
  exit 2
fi

targets=(ramsweep_campaign_tests ramsweep_e2e_tests ramsweep_host_scenario)
if [ -z "$build" ]; then
  build=build/default
  cmake --preset default >/dev/null
  cmake --build --preset default --target "${targets[@]}"
else
  cmake --build "$build" --target "${targets[@]}"
fi
tests="$build/tests/e2e"
logs="$build/campaign/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$logs"

status=0
run() {  # run <log name> <command...>
  local name="$1"; shift
  echo "=== $name: $*"
  local start=$SECONDS
  if ! "$@" >"$logs/$name.log" 2>&1; then
    status=1
    echo "--- $name FAILED; the failures:"
    grep -E '^\[  FAILED  \]|Failure$' "$logs/$name.log" | head -n 40 || true
  fi
  echo "--- $name: $((SECONDS - start)) s"
}

run pressure env RAMSWEEP_CAMPAIGN=full "$tests/ramsweep_campaign_tests" --gtest_repeat="$repeat"
run chain-and-bad-input "$tests/ramsweep_e2e_tests" --gtest_repeat="$repeat" --gtest_filter='Paths/*:KernelFiles/*'
run valgrind "$tests/ramsweep_e2e_tests" --gtest_filter='Valgrind.*'
if ((host)); then
  run host env RAMSWEEP_ALLOW_HOST_PURGE=1 "$tests/ramsweep_host_scenario"
fi

# One "[campaign]" line per ramsweep run (campaign_report.h), added up per scenario.
cat "$logs"/*.log | awk '
  /^\[campaign\] / {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); field[kv[1]] = kv[2] }
    s = field["scenario"]
    if (!(s in runs)) { order[++count] = s }
    runs[s]++; exits[s, field["exit"]]++; oom[s] += field["oom_kills"]; lost[s] += field["lost"]
    if (!((s, field["exit"]) in seen)) { seen[s, field["exit"]] = 1; codes[s] = codes[s] " " field["exit"] }
    if (field["elapsed_ms"] + 0 > slowest[s]) { slowest[s] = field["elapsed_ms"] + 0 }
  }
  END {
    print "| scenario | runs | exit statuses seen | OOM kills | processes lost | slowest run |"
    print "|---|---|---|---|---|---|"
    for (i = 1; i <= count; i++) {
      s = order[i]; n = split(substr(codes[s], 2), list, " "); text = ""
      for (j = 1; j <= n; j++) { text = text (j > 1 ? ", " : "") list[j] " ×" exits[s, list[j]] }
      printf "| %s | %d | %s | %d | %d | %.1f s |\n", s, runs[s], text, oom[s], lost[s], slowest[s] / 1000
    }
  }' | tee "$logs/table.md"

echo "logs and table: $logs"
exit "$status"
