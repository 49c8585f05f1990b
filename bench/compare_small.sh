#!/usr/bin/env bash
# Two ramsweep binaries interleaved (A B, A B, ...) in a small memory cgroup
# whose cache is 90% of its limit: quick enough for many pairs on a machine
# that others load too. The cache comes from a sparse file, read in fresh for
# every run. Prints one line per run and, at the end, the new/old ratios of
# the medians over the pairs in which both runs started with the cache whole
# (others may empty it from outside). Root only; the binaries must find the
# first way working; should it fail, the plug-in writes a stand-in file.
#
#   bench/compare_small.sh OLD_BINARY NEW_BINARY [PAIRS] [LIMIT_MiB]
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 OLD_BINARY NEW_BINARY [PAIRS] [LIMIT_MiB]" >&2
    exit 2
fi
old=$1 new=$2 pairs=${3:-10} limit_mib=${4:-1024}
cache_mib=$((limit_mib * 9 / 10))
cache_file=/var/tmp/ramsweep-compare-small-$$.bin
own=$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory${own%/}
[[ -d $parent ]] || { echo "no cgroup v1 memory controller at $parent" >&2; exit 2; }
group=$parent/ramsweep-compare-small-$$
cleanup() { rmdir "$group" 2>/dev/null || true; rm -f "$cache_file" "${stand_in:-}"; }
trap cleanup EXIT
truncate -s "${cache_mib}M" "$cache_file"

stand_in=$(mktemp /var/tmp/ramsweep-compare-drop-caches.XXXXXX)
stat_mib() { echo $(($(sed -n "s/^$1 //p" "$group/memory.stat") >> 20)); }

results=$(mktemp)
echo "pair binary wall_s sys_s cache_before_MiB cache_after_MiB oom_kills"
for pair in $(seq 1 "$pairs"); do
    for which in old new; do
        binary=$old
        [[ $which == new ]] && binary=$new
        mkdir "$group"
        echo $((limit_mib << 20)) >"$group/memory.limit_in_bytes"
        # The file's pages out of every cache first (a page still cached from the
        # last run stays charged to that run's group, not this one's), then in.
        dd if="$cache_file" iflag=nocache count=0 status=none
        sh -c 'echo $$ > "$1/cgroup.procs"; exec cat "$2" > /dev/null' _ "$group" "$cache_file"
        before=$(stat_mib total_cache)
        # In a private mount namespace whose drop_caches is a plain file: a run
        # whose first way failed would otherwise drop the whole machine's caches.
        times=$(unshare --mount --propagation private sh -c \
            'mount --bind "$3" /proc/sys/vm/drop_caches && echo $$ > "$1/cgroup.procs" && exec /usr/bin/time -f "%e %S" "$2"' \
            _ "$group" "$binary" "$stand_in" 2>&1)
        [[ -s $stand_in ]] && { echo "$which: the first way failed, the plug-in ran: $(cat "$stand_in")" >&2; : >"$stand_in"; }
        line="$pair $which $times $before $(stat_mib total_cache) $(sed -n 's/^oom_kill //p' "$group/memory.oom_control")"
        echo "$line" | tee -a "$results"
        rmdir "$group"
    done
done
awk -v whole=$((cache_mib * 95 / 100)) '
  { wall[$1, $2] = $3; sys[$1, $2] = $4; before[$1, $2] = $5; after[$1, $2] = $6; pairs[$1] = 1 }
  function median(list, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  END {
    n = 0
    for (p in pairs) if (before[p, "old"] >= whole && before[p, "new"] >= whole) {
      n++; wr[n] = wall[p, "new"] / wall[p, "old"]; sr[n] = (sys[p, "new"] + 0.01) / (sys[p, "old"] + 0.01)
      lo[n] = after[p, "old"]; ln[n] = after[p, "new"]
    }
    if (n == 0) { print "no pair started with the cache whole"; exit }
    printf "pairs with the cache whole: %d; median new/old: wall %.2f, system time %.2f; median cache left: old %d MiB, new %d MiB\n",
      n, median(wr, n), median(sr, n), median(lo, n), median(ln, n)
  }' "$results"
rm -f "$results"
