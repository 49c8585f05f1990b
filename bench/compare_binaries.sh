#!/usr/bin/env bash
# Two ramsweep binaries side by side in the container scenario, interleaved
# (A B, A B, ...): for a change to the arena or the purge, the binary before
# and the binary after. Each run gets a fresh 4 GiB memory cgroup under this
# script's own, holding 3.5 GiB of page cache read from the benchmark's file
# (bench/run.sh writes it), and prints its wall, user and system time and the
# cache before and after. Root only.
#
#   bench/compare_binaries.sh OLD_BINARY NEW_BINARY [RUNS]
#
# On a VM whose host has taken memory back, every run is either warm or cold
# (see README.md): compare runs of the same kind.
set -euo pipefail

if (($# < 2)); then
    echo "usage: $0 OLD_BINARY NEW_BINARY [RUNS]" >&2
    exit 2
fi
old=$1 new=$2 runs=${3:-6}
cache_file=/var/tmp/ramsweep-bench/cache.bin
[[ -f $cache_file ]] || { echo "no $cache_file: run bench/run.sh once first" >&2; exit 2; }

own=$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory${own%/}
[[ -d $parent ]] || { echo "no cgroup v1 memory controller at $parent" >&2; exit 2; }
group=$parent/ramsweep-compare-$$
cleanup() { rmdir "$group" 2>/dev/null || true; rm -f "${stand_in:-}"; }
trap cleanup EXIT

stand_in=$(mktemp /var/tmp/ramsweep-compare-drop-caches.XXXXXX)
stat_mib() { echo $(($(sed -n "s/^$1 //p" "$group/memory.stat") >> 20)); }

echo "run binary wall_s user_s sys_s cache_before_MiB cache_after_MiB oom_kills"
for run in $(seq 1 "$runs"); do
    for which in old new; do
        binary=$old
        [[ $which == new ]] && binary=$new
        mkdir "$group"
        echo $((4 << 30)) >"$group/memory.limit_in_bytes"
        dd if="$cache_file" iflag=nocache count=0 status=none  # drop the file's pages, whoever holds them
        # The file's pages out of every cache first (a page still cached from the
        # last run stays charged to that run's group, not this one's), then in.
        dd if="$cache_file" iflag=nocache count=0 status=none
        sh -c 'echo $$ > "$1/cgroup.procs"; exec cat "$2" > /dev/null' _ "$group" "$cache_file"
        sleep 1
        before=$(stat_mib total_cache)
        # In a private mount namespace whose drop_caches is a plain file: a run
        # whose first way failed would otherwise drop the whole machine's caches.
        times=$(unshare --mount --propagation private sh -c \
            'mount --bind "$3" /proc/sys/vm/drop_caches && echo $$ > "$1/cgroup.procs" && exec /usr/bin/time -f "%e %U %S" "$2"' \
            _ "$group" "$binary" "$stand_in" 2>&1)
        [[ -s $stand_in ]] && { echo "$which: the first way failed, the plug-in ran: $(cat "$stand_in")" >&2; : >"$stand_in"; }
        echo "$run $which $times $before $(stat_mib total_cache) $(sed -n 's/^oom_kill //p' "$group/memory.oom_control")"
        rmdir "$group"
    done
done
