#!/usr/bin/env bash
# The purge with many mounts in sight: two ramsweep binaries (before and
# after a change), each run in a private mount namespace holding 0, 500 or
# 2000 extra tmpfs mounts, inside a fresh 2 GiB memory cgroup of this
# script's own that holds 1.75 GiB of page cache, right after the same
# warm-up touch of 2.5 GiB. Each round runs every mount count and both
# binaries in turn, so that the machine's load drifts alike over all of them.
# Before the rounds, the cost of one memory reading in each namespace
# (reading_cost: the watch against a whole reading). Root only; v1 memory
# controller.
#
#   bench/compare_layout.sh OLD_BINARY NEW_BINARY READING_COST [ROUNDS] [MOUNT COUNTS...]
#
# Prints CSV: kind,mounts,round,binary,wall_ms,cache_before_MiB,cache_after_MiB,oom_kills
# (kind "reading": mounts, mountinfo lines, then reading_cost's lines).
set -euo pipefail

if (($# < 3)); then
    echo "usage: $0 OLD_BINARY NEW_BINARY READING_COST [ROUNDS] [MOUNT COUNTS...]" >&2
    exit 2
fi
old=$1 new=$2 reading_cost=$3 rounds=${4:-5}
shift $(($# < 4 ? $# : 4))
counts=("$@")
((${#counts[@]})) || counts=(0 500 2000)

cache_file=/var/tmp/ramsweep-layout-bench/cache.bin
mkdir -p "${cache_file%/*}"
[[ -f $cache_file ]] || dd if=/dev/zero of="$cache_file" bs=1M count=1792 status=none

own=$(sed -n 's/^[0-9]*:memory:\(.*\)$/\1/p' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory${own%/}
[[ -d $parent ]] || { echo "no cgroup v1 memory controller at $parent" >&2; exit 2; }
group=$parent/ramsweep-layout-$$
stand_in=$(mktemp /var/tmp/ramsweep-layout-drop-caches.XXXXXX)
declare -A holder
cleanup() {
    rmdir "$group" 2>/dev/null || true
    for pid in "${holder[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -f "$stand_in"
}
trap cleanup EXIT

# One namespace per mount count, held open by a sleeping process: N tmpfs
# mounts on a tmpfs of their own, and a stand-in over drop_caches (should a
# run fall through to the disk-buffer plug-in, it writes there).
for mounts in "${counts[@]}"; do
    unshare --mount --propagation private sleep infinity &
    holder[$mounts]=$!
    sleep 0.2
    nsenter -t "${holder[$mounts]}" -m bash -c '
        mount -t tmpfs -o size=3g layout /mnt
        for i in $(seq 1 "$1"); do mkdir "/mnt/$i"; mount -t tmpfs none "/mnt/$i"; done
        mount --bind "$2" /proc/sys/vm/drop_caches' _ "$mounts" "$stand_in"
done

echo "kind,mounts,round,binary,wall_ms,cache_before_MiB,cache_after_MiB,oom_kills"
for mounts in "${counts[@]}"; do
    echo "reading,$mounts,$(nsenter -t "${holder[$mounts]}" -m sh -c 'wc -l </proc/self/mountinfo') mountinfo lines,$(
        nsenter -t "${holder[$mounts]}" -m "$reading_cost" 2000 | tail -n +2 | tr '\n' ';')"
done
for round in $(seq 1 "$rounds"); do
    for mounts in "${counts[@]}"; do
        for which in old new; do
            binary=$old
            [[ $which == new ]] && binary=$new
            mkdir "$group"
            echo $((2 << 30)) >"$group/memory.limit_in_bytes"
            dd if="$cache_file" iflag=nocache count=0 status=none
            dd if="$cache_file" iflag=nocache count=0 status=none
            sh -c 'echo $$ > "$1/cgroup.procs"; exec cat "$2" > /dev/null' _ "$group" "$cache_file"
            before=$(sed -n 's/^total_cache //p' "$group/memory.stat")
            # The warm-up: 2.5 GiB touched and let go right before the run, so
            # that every run draws memory the VM's host has just handed back.
            dd if=/dev/zero of=/dev/shm/ramsweep-layout-warm-up bs=1M count=2560 status=none
            rm -f /dev/shm/ramsweep-layout-warm-up
            start=$(date +%s%N)
            nsenter -t "${holder[$mounts]}" -m sh -c 'echo $$ > "$1/cgroup.procs"; exec "$2"' _ "$group" "$binary" \
                2>/dev/null || true
            end=$(date +%s%N)
            after=$(sed -n 's/^total_cache //p' "$group/memory.stat")
            echo "purge,$mounts,$round,$which,$(((end - start) / 1000000)),$((before >> 20)),$((after >> 20)),$(sed -n 's/^oom_kill //p' "$group/memory.oom_control")"
            [[ -s $stand_in ]] && { echo "$which: the plug-in ran" >&2; : >"$stand_in"; }
            rmdir "$group"
        done
    done
done
