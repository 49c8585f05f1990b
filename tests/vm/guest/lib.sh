# What every scenario of the guest uses: groups, page cache, a holder, one
# timed run of ramsweep, the checks, and the one line a scenario prints:
#
#   VMTEST name | layout | ok or FAIL: faults | cache B->A MiB (rule) | T s | kills K | exit E
#
# Sizes are MiB. busybox sh: no arrays, no local arithmetic beyond $(( )).

RAMSWEEP=/opt/ramsweep/bin/ramsweep
SPARSE=/mnt/disk/sparse
[ -e $SPARSE ] || truncate -s 4G $SPARSE

if [ -d /sys/fs/cgroup/memory ]; then
    CGV=1
    CGROOT=/sys/fs/cgroup/memory
else
    CGV=2
    CGROOT=/sys/fs/cgroup
fi
T=$CGROOT/t    # the group a scenario builds its layout in

uptime_cs() { awk '{printf "%d\n", $1 * 100}' /proc/uptime; }
vmstat_value() { awk -v key="$1" '$1 == key {print $2}' /proc/vmstat; }
meminfo_mib() { awk -v key="$1:" '$1 == key {print int($2 / 1024)}' /proc/meminfo; }

# --- Groups.

# new_group DIR [LIMIT_MIB]: a memory cgroup; a v2 parent passes the memory
# controller down first (it holds no process, so the kernel allows it).
new_group() {
    mkdir -p "$1"
    if [ $CGV = 2 ] && [ "${1%/*}" != "$CGROOT" ]; then
        grep -qw memory "${1%/*}/cgroup.subtree_control" || echo +memory >"${1%/*}/cgroup.subtree_control"
    fi
    [ -n "$2" ] && set_limit "$1" "$2"
}
set_limit() {
    if [ $CGV = 1 ]; then
        echo $(($2 << 20)) >"$1/memory.limit_in_bytes"
    else
        echo $(($2 << 20)) >"$1/memory.max"
    fi
}
# remove_groups DIR: DIR and everything below it, leaves first, after
# ending any process a failed scenario left in them.
remove_groups() {
    [ -d "$1" ] || return 0
    for dir in $(find "$1" -depth -type d); do
        for pid in $(cat "$dir/cgroup.procs"); do
            kill -9 "$pid" 2>/dev/null
        done
        tries=0
        while ! rmdir "$dir" 2>/dev/null && [ $tries -lt 50 ]; do
            usleep 100000
            tries=$((tries + 1))
        done
    done
}
# in_group DIR COMMAND...: runs COMMAND as a member of DIR.
in_group() {
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$@"
}
group_stat_mib() { # DIR NAME: a memory.stat counter, hierarchical on v1 too
    if [ $CGV = 1 ]; then
        awk -v key="total_$2" '$1 == key {print int($2 / 1048576)}' "$1/memory.stat"
    else
        awk -v key="$2" '$1 == key {print int($2 / 1048576)}' "$1/memory.stat"
    fi
}
group_cache_mib() { echo $(($(group_stat_mib "$1" active_file) + $(group_stat_mib "$1" inactive_file))); }
group_usage_mib() {
    if [ $CGV = 1 ]; then
        awk '{print int($1 / 1048576)}' "$1/memory.usage_in_bytes"
    else
        awk '{print int($1 / 1048576)}' "$1/memory.current"
    fi
}
group_oom_kills() {
    if [ $CGV = 1 ]; then
        awk '$1 == "oom_kill" {print $2}' "$1/memory.oom_control"
    else
        awk '$1 == "oom_kill" {print $2}' "$1/memory.events"
    fi
}
# max_events DIR (v2): memory.events' "max", how often the group's usage hit
# its memory.max and its reclaim ran.
max_events() { awk '$1 == "max" {print $2}' "$1/memory.events"; }
# group_free_mib DIR LIMIT_MIB: what a process of DIR may take without reclaim,
# less ramsweep's safety margin (1% of the limit, at least 8 MiB).
group_free_mib() {
    margin=$(($2 / 100))
    [ $margin -lt 8 ] && margin=8
    free=$(($2 - $(group_usage_mib "$1") - margin))
    [ $free -lt 0 ] && free=0
    echo $free
}
# host_inactive_mib: inactive file memory as a host-wide ramsweep counts it,
# only as far as the arena's budget reaches beside free memory: the host's
# room (free above the low watermarks plus the cache) less the safety margin
# (1% of MemTotal, at least 8 MiB) and the reading's drift (at least 8 MiB,
# and 2 MiB per CPU).
host_inactive_mib() {
    margin=$(($(meminfo_mib MemTotal) / 100))
    [ $margin -lt 8 ] && margin=8
    drift=$(($(nproc) * 2))
    [ $drift -lt 8 ] && drift=8
    seen=$(($(meminfo_mib 'Inactive(file)') - margin - drift - 1))
    [ $seen -lt 0 ] && seen=0
    echo $seen
}
host_cache_mib() { echo $(($(meminfo_mib 'Active(file)') + $(meminfo_mib 'Inactive(file)'))); }
# Free memory above the kernel's reserve: MemFree less every zone's low watermark.
host_free_mib() {
    low_pages=$(awk '$1 == "low" {sum += $2} END {print sum + 0}' /proc/zoneinfo)
    free=$(($(meminfo_mib MemFree) - low_pages * 4 / 1024))
    [ $free -lt 0 ] && free=0
    echo $free
}

# fill_cache DIR MIB [OFFSET_MIB [CPU]]: page cache charged to DIR, read once
# (so it sits on the inactive list), from the sparse file at OFFSET.
fill_cache() {
    if [ -n "$4" ]; then
        in_group "$1" taskset -c "$4" dd if=$SPARSE of=/dev/null bs=1M count="$2" skip="${3:-0}" 2>/dev/null
    else
        in_group "$1" dd if=$SPARSE of=/dev/null bs=1M count="$2" skip="${3:-0}" 2>/dev/null
    fi
}

# --- A holder of anonymous memory (vm_holder), verified after the run.

# start_holder DIR MIB: sets holder_pid once its pattern is written.
start_holder() {
    rm -f /tmp/holder.ready
    # A plain command, not the function: $! is then the holder itself.
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$1" vm_holder "$2" /tmp/holder.ready &
    wait_for_holder $! "$2"
}
# wait_for_holder PID MIB: sets holder_pid once the holder PID is ready.
wait_for_holder() {
    holder_pid=$1
    holder_mib=$2
    waited=0
    while [ ! -e /tmp/holder.ready ]; do
        if ! kill -0 $holder_pid 2>/dev/null || [ $waited -ge 1200 ]; then
            fault "holder of $2 MiB did not start"
            holder_pid=
            return 1
        fi
        usleep 100000
        waited=$((waited + 1))
    done
}
# verify_holder: asks the holder to check every word; a fault unless intact.
verify_holder() {
    [ -n "$holder_pid" ] || return 0
    kill -USR1 $holder_pid 2>/dev/null
    wait $holder_pid
    status=$?
    case $status in
    0) ;;
    1) fault "holder's memory changed" ;;
    137) fault "holder killed (SIGKILL)" ;;
    *) fault "holder ended with status $status" ;;
    esac
    holder_pid=
}

# --- One scenario.

# scenario FUNCTION NAME ARGS...: runs one scenario in a subshell, so that a
# scenario whose script breaks (a shell error ends a subshell) still gets
# its line and the next scenario still runs.
scenario() {
    ("$@")
    status=$?
    [ $status = 0 ] || echo "VMTEST $2 | - | FAIL: the guest's script broke off (status $status) | - | - | - | -"
    remove_groups $T
    swapoff -a 2>/dev/null
    { echo 1 >/sys/block/zram0/reset; } 2>/dev/null
}

# begin NAME LAYOUT: false when the boot runs only other scenarios
# (vmtest.only=NAME,NAME on the kernel command line). Otherwise a clean slate (caches dropped, so that what a scenario
# reads is charged to the group that reads it).
begin() {
    case ",${VMTEST_ONLY:-$1}," in
    *",$1,"*) ;;
    *) return 1 ;;
    esac
    name=$1
    layout=$2
    faults=
    cache_before=-
    cache_after=-
    rule=
    seconds=-
    rc=-
    holder_pid=
    plugin_expected=
    drops=0
    sync
    echo 3 >/proc/sys/vm/drop_caches
    oom_before=$(vmstat_value oom_kill)
    compact_before=$(vmstat_value compact_stall)
    lazyfreed_before=$(vmstat_value pglazyfreed)
}
# Direct compactions since begin: allocations that stalled compacting memory
# (a huge page's fault on a host short of free memory).
direct_compactions() { echo $(($(vmstat_value compact_stall) - compact_before)); }
# MiB of the arena's lazily freeable pages that reclaim took back since begin
# (nothing else in a guest frees lazily): memory the run asked for, which the
# kernel took from the run instead of from the cache.
taken_back_mib() { echo $((($(vmstat_value pglazyfreed) - lazyfreed_before) / 256)); }
fault() { faults="${faults:+$faults; }$*"; }

# run_ramsweep TIMEOUT_S DIR COMMAND...: runs COMMAND (which ends in
# ramsweep) in group DIR under a timeout; sets rc, seconds and the log in
# /tmp/ramsweep.err.
run_ramsweep() {
    limit=$1
    shift
    start=$(uptime_cs)
    group=$1
    shift
    drops_before=$(vmstat_value drop_pagecache)
    in_group "$group" timeout "$limit" "$@" 2>/tmp/ramsweep.err
    rc=$?
    end=$(uptime_cs)
    drops=$(($(vmstat_value drop_pagecache) - drops_before))
    seconds=$(awk -v cs=$((end - start)) 'BEGIN {printf "%.2f", cs / 100}')
    [ $rc = 143 ] && fault "still running after $limit s"
}
# expect_exit STATUS
expect_exit() { [ "$rc" = "$1" ] || fault "exit $rc, expected $1"; }
# expect_log [EXTENDED_REGEX]: the log is empty, or every line matches.
expect_log() {
    if [ -z "$1" ]; then
        [ -s /tmp/ramsweep.err ] && fault "logged: $(head -c 300 /tmp/ramsweep.err | tr '\n' '/')"
    elif grep -Evq "$1" /tmp/ramsweep.err; then
        fault "logged: $(head -c 300 /tmp/ramsweep.err | tr '\n' '/')"
    fi
    return 0
}
# expect_no_group_kill DIR...: memory.events / memory.oom_control say none.
expect_no_group_kill() {
    for dir in "$@"; do
        kills=$(group_oom_kills "$dir")
        [ "${kills:-0}" = 0 ] || fault "$kills OOM kills in ${dir#$CGROOT}"
    done
}
# press_quietly RUN_GROUP KILL_GROUP: ramsweep, run in RUN_GROUP, exits 0
# without a log line, and KILL_GROUP (RUN_GROUP or a parent) saw no OOM kill.
press_quietly() {
    run_ramsweep 60 "$1" $RAMSWEEP
    expect_exit 0
    expect_log
    expect_no_group_kill "$2"
}
# expect_eviction BEFORE AFTER FREE INACTIVE [PERCENT] (MiB, as ramsweep would
# see them before the run): the demand rule asks for free memory plus none, a
# quarter, a half or all of inactive memory; at least PERCENT (default 50) of
# that share of inactive memory must have been evicted.
expect_eviction() {
    cache_before=$1
    cache_after=$2
    if [ "$4" -le "$3" ]; then
        share=0 rule="F"
    elif [ "$4" -le $(($3 * 2)) ]; then
        share=$(($4 / 4)) rule="F+I/4"
    elif [ "$4" -lt $(($3 * 4)) ]; then
        share=$(($4 / 2)) rule="F+I/2"
    else
        share=$4 rule="F+I"
    fi
    rule="F $3, I $4: $rule"
    evicted=$(($1 - $2))
    [ $evicted -ge $((share * ${5:-50} / 100)) ] || fault "evicted $evicted MiB of cache; the rule ($rule) asks for $share"
}

# finish: the host-wide OOM count, then the scenario's line.
finish() {
    verify_holder
    kills=$(($(vmstat_value oom_kill) - oom_before))
    [ $kills = 0 ] || fault "$kills OOM kills"
    # The disk-buffer way drops every cache of the guest, which would pass any
    # eviction check: only scenarios that mean to reach it may see it run.
    [ "$drops" = 0 ] || [ -n "$plugin_expected" ] ||
        fault "the disk-buffer way dropped the caches: the pressure purge did not do the work"
    if [ -n "$faults" ]; then
        status="FAIL: $faults"
    else
        status=ok
    fi
    echo "VMTEST $name | $layout | $status | cache $cache_before->$cache_after MiB${rule:+ ($rule)} | $seconds s | kills $kills | exit $rc"
    if [ -n "$faults" ]; then
        echo "--- log of ramsweep:"
        cat /tmp/ramsweep.err
        echo "--- last kernel messages:"
        dmesg | tail -n 30
    fi
}
