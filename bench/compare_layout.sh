#!/usr/bin/env bash
# The purge with many mounts in sight: two ramsweep binaries (before and
# after a change), each run in a private mount namespace holding 0, 500 or
# 2000 extra tmpfs mounts, inside a fresh 2 GiB memory cgroup of this
# script's own that holds 1.75 GiB of page cache. Rounds interleave the two
# binaries (A B, A B, ...) per mount count, each right after the same
# warm-up touch of 2.5 GiB. Alongside, the cost of one
# memory reading in that namespace (reading_cost: the watch against a whole
# reading). Root only; v1 memory controller.
#
#   bench/compare_layout.sh OLD_BINARY NEW_BINARY READING_COST [ROUNDS] [MOUNT COUNTS...]
#
# Prints CSV: kind,mounts,round,binary,value...
set -euo pipefail

if (($# < 3)); then
    echo "usage: $0 OLD_BINARY NEW_BINARY READING_COST [ROUNDS] [MOUNT COUNTS...]" >&2
    exit 2
fi
old=$1 new=$2 reading_cost=$3 rounds=${4:-5}
shift $(($# < 4 ? $# : 4))
counts=("${@:-0 500 2000}")
[[ $# -eq 0 ]] && counts=(0 500 2000)

cache_file=/var/tmp/ramsweep-layout-bench/cache.bin
mkdir -p "${cache_file%/*}"
[[ -f $cache_file ]] || dd if=/dev/zero of="$cache_file" bs=1M count=1792 status=none

own=$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory${own%/}
[[ -d $parent ]] || { echo "no cgroup v1 memory controller at $parent" >&2; exit 2; }
group=$parent/ramsweep-layout-$$
stand_in=$(mktemp /var/tmp/ramsweep-layout-drop-caches.XXXXXX)
cleanup() { rmdir "$group" 2>/dev/null || true; rm -f "$stand_in"; }
trap cleanup EXIT

# Runs inside the namespace: N tmpfs mounts on a tmpfs of their own, the
# drop_caches stand-in, then the rounds.
inner() {
    local mounts=$1
    mount -t tmpfs -o size=3g layout /mnt
    for i in $(seq 1 "$mounts"); do mkdir "/mnt/$i"; done
    for i in $(seq 1 "$mounts"); do mount -t tmpfs none "/mnt/$i"; done
    mount --bind "$stand_in" /proc/sys/vm/drop_caches
    echo "reading,$mounts,$(wc -l </proc/self/mountinfo) mountinfo lines,$("$reading_cost" 2000 | tail -n +2 | tr '\n' ';')"
    for round in $(seq 1 "$rounds"); do
        for which in old new; do
            local binary=$old
            [[ $which == new ]] && binary=$new
            mkdir "$group"
            echo $((2 << 30)) >"$group/memory.limit_in_bytes"
            dd if="$cache_file" iflag=nocache count=0 status=none
            dd if="$cache_file" iflag=nocache count=0 status=none
            sh -c 'echo $$ > "$1/cgroup.procs"; exec cat "$2" > /dev/null' _ "$group" "$cache_file"
            local before after start end
            before=$(sed -n 's/^total_cache //p' "$group/memory.stat")
            # The warm-up: 2.5 GiB touched and let go right before the run, so
            # that every run draws memory the VM's host has just handed back.
            dd if=/dev/zero of=/mnt/warm-up bs=1M count=2560 status=none
            rm -f /mnt/warm-up
            start=$(date +%s%N)
            sh -c 'echo $$ > "$1/cgroup.procs"; exec "$2"' _ "$group" "$binary" 2>/dev/null || true
            end=$(date +%s%N)
            after=$(sed -n 's/^total_cache //p' "$group/memory.stat")
            echo "purge,$mounts,$round,$which,$(((end - start) / 1000000)),$((before >> 20)),$((after >> 20)),$(sed -n 's/^oom_kill //p' "$group/memory.oom_control")"
            [[ -s $stand_in ]] && { echo "$which: the plug-in ran" >&2; : >"$stand_in"; }
            rmdir "$group"
        done
    done
}

echo "kind,mounts,round,binary,wall_ms,cache_before_MiB,cache_after_MiB,oom_kills"
for mounts in "${counts[@]}"; do
    export -f inner
    export old new reading_cost rounds group cache_file stand_in
    unshare --mount --propagation private bash -c "inner $mounts"
done
