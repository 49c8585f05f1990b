# A purge stopped while it presses, in the busybox guests' many-CPU table
# and the systemd guests (both source this file after lib.sh).

group_events() { awk -v key="$2" '$1 == key {print $2}' "$1/memory.events"; }

# ramsweep stopped mid-purge (SIGSTOP, as a debugger or a frozen cgroup
# stops it) in a 512 MiB group with memory.oom.group=1, then an allocator
# beside it that needs 48 MiB more than the group has without ramsweep's
# pages: the kernel must take the stopped purge's pages back, since an OOM
# kill there would kill every process of the group. Nobody is killed, the
# allocator's memory is intact, and ramsweep, continued, exits 0.
stopped_purge_oom_group() {
    begin "$1" "v2: memory.max 512, memory.oom.group 1, ramsweep stopped mid-purge, an allocator beside it" || return 0
    new_group $T 512
    echo 1 >$T/memory.oom.group
    fill_cache $T 300
    cache_before=$(group_cache_mib $T)
    lazyfreed_before=$(vmstat_value pglazyfreed)
    start=$(uptime_cs)
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' $T $RAMSWEEP 2>/tmp/ramsweep.err &
    pid=$!
    # Stopped once its blocks hold a quarter of the group (read with the
    # shell's own read: a poll that forks misses a purge this short).
    anon=0
    while kill -0 $pid 2>/dev/null && [ $anon -lt 134217728 ]; do
        while read -r key value; do [ "$key" = anon ] && { anon=$value; break; }; done <$T/memory.stat
    done
    if kill -STOP $pid 2>/dev/null; then
        held=$(group_stat_mib $T anon)
        allocator=$((512 - held + 48))
        [ $allocator -gt 480 ] && allocator=480
        start_holder $T $allocator
        kill -CONT $pid
        rule="stopped holding $held MiB, an allocator of $allocator MiB"
    else
        fault "ramsweep ended before it held 128 MiB"
    fi
    wait $pid
    rc=$?
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    expect_exit 0
    expect_log
    cache_after=$(group_cache_mib $T)
    expect_no_group_kill $T
    [ "$(group_events $T oom_group_kill)" = 0 ] || fault "$(group_events $T oom_group_kill) group kills"
    lazyfreed=$(( ($(vmstat_value pglazyfreed) - lazyfreed_before) / 256 ))
    rule="$rule; the kernel took $lazyfreed MiB of lazily freed pages back"
    finish
}
