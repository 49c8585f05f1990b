#!/usr/bin/env bash
# Builds the parser fuzzers (preset "fuzz": clang and libFuzzer) and runs each
# for a bounded time from a seed corpus of fixtures and this machine's own
# files. Exits non-zero on any finding; the input that caused it is kept in
# build/fuzz/fuzz-run/findings/.
#
#   fuzz/run.sh [seconds per fuzzer]      (default 30, or $RAMSWEEP_FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${RAMSWEEP_FUZZ_SECONDS:-30}}"
fuzzers=(meminfo_fuzzer zoneinfo_fuzzer process_files_fuzzer cgroup_files_fuzzer page_counts_fuzzer)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers

build=build/fuzz
work="$build/fuzz-run"
fixtures=tests/linux/fixtures
rm -rf "$work/findings"
mkdir -p "$work/findings"

# seed <fuzzer> <name> <content>: one corpus file.
seed() {
  mkdir -p "$work/corpus/$1"
  printf '%s' "$3" >"$work/corpus/$1/$2"
}
contents() { cat "$1" 2>/dev/null || true; }

own_group=/sys/fs/cgroup/memory$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup | head -n1)
sep=$'\x1e'
meminfo="$(contents /proc/meminfo)"$'\n'
zoneinfo="$(contents /proc/zoneinfo)"$'\n'
stat_v1="$(contents "$fixtures/memory_stat.v1")"$'\n'
stat_v2="$(contents "$fixtures/memory_stat.v2")"$'\n'

for f in "$fixtures"/meminfo.*; do seed meminfo_fuzzer "$(basename "$f")" "$(contents "$f")"$'\n'; done
seed meminfo_fuzzer live "$meminfo"
seed zoneinfo_fuzzer fixture "$(contents "$fixtures/zoneinfo.host")"$'\n'
seed zoneinfo_fuzzer live "$zoneinfo"
for f in "$fixtures"/self_cgroup.*; do seed process_files_fuzzer "$(basename "$f")" "$(contents "$f")"$'\n'; done
seed process_files_fuzzer live_cgroup "$(contents /proc/self/cgroup)"$'\n'
for f in "$fixtures"/mountinfo.*; do seed process_files_fuzzer "$(basename "$f")" "$(contents "$f")"$'\n'; done
seed process_files_fuzzer live_mountinfo "$(contents /proc/self/mountinfo)"$'\n'
seed process_files_fuzzer live_status "$(contents /proc/self/status)"$'\n'
# The cgroup files' first byte picks the version: '0' v1, '1' v2.
seed cgroup_files_fuzzer stat_v1 "0$stat_v1"
seed cgroup_files_fuzzer stat_v2 "1$stat_v2"
seed cgroup_files_fuzzer limit_v1 $'0268435456\n'
seed cgroup_files_fuzzer limit_none_v1 $'09223372036854771712\n'
seed cgroup_files_fuzzer limit_max_v2 $'1max\n'
[ -r "$own_group/memory.stat" ] && seed cgroup_files_fuzzer live_stat "0$(contents "$own_group/memory.stat")"$'\n'
# page_counts: flags, then meminfo, zoneinfo, limit, usage, memory.stat.
seed page_counts_fuzzer host $'\x00'"$meminfo$sep$zoneinfo$sep$sep$sep"
seed page_counts_fuzzer cgroup_v1 $'\x01'"$meminfo$sep$zoneinfo$sep"$'268435456\n'"$sep"$'201326592\n'"$sep$stat_v1"
seed page_counts_fuzzer cgroup_v2 $'\x03'"$meminfo$sep$zoneinfo$sep"$'1073741824\n'"$sep"$'1073741824\n'"$sep$stat_v2"
seed page_counts_fuzzer cgroup_v1_64k_pages $'\x05'"$meminfo$sep$zoneinfo$sep"$'4096\n'"$sep"$'8192\n'"$sep$stat_v1"

# One fuzzer per CPU at a time (each is single-threaded), each for its whole
# time; their lines are printed in order once all have run.
lanes=$(nproc)
run_fuzzer() {
  if "$build/fuzz/$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/findings/$1-" "$work/corpus/$1" 2>"$work/$1.log"; then
    touch "$work/passed-$1"
  fi
}
running=0
for fuzzer in "${fuzzers[@]}"; do
  rm -f "$work/passed-$fuzzer"
  if ((running >= lanes)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_fuzzer "$fuzzer" &
  running=$((running + 1))
done
wait
failed=()
for fuzzer in "${fuzzers[@]}"; do
  echo "=== $fuzzer: ${seconds}s"
  if [ ! -f "$work/passed-$fuzzer" ]; then
    failed+=("$fuzzer")
    tail -n 40 "$work/$fuzzer.log"
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$fuzzer.log" | tail -n 2 || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs in $work/findings/)"
  exit 1
fi
echo "fuzz: ${#fuzzers[@]} fuzzers, ${seconds}s each, no finding"
