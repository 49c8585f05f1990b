# Scenarios every boot with cgroups runs the same way, v1 or v2 (lib.sh's
# helpers read the version).

# One group with a limit, ramsweep inside it; the usual checks.
# limited_purge NAME LAYOUT LIMIT CACHE HOLDER
limited_purge() {
    begin "$1" "$2" || return 0
    new_group $T "$3"
    [ "$5" -gt 0 ] && start_holder $T "$5"
    fill_cache $T "$4"
    before=$(group_cache_mib $T)
    free=$(group_free_mib $T "$3")
    inactive=$(group_stat_mib $T inactive_file)
    press_quietly $T $T
    expect_eviction "$before" "$(group_cache_mib $T)" "$free" "$inactive"
    finish
    remove_groups $T
}

# ramsweep in a container's view of the cgroup tree. bind: no cgroup
# namespace, the container's own group bind-mounted where the cgroup file
# system belongs (a runtime without cgroup namespaces). The others run in a
# cgroup namespace whose root is the container's group.
# fresh: the namespace mounts its own cgroup file system (what runtimes do);
# without it the namespace still sees the whole tree, where ramsweep must find its real
# group or fail closed and never size itself to the machine: every way fails
# with its line, the plug-in's too, since its scope is unknown and may be any
# container's; nothing is dropped.
namespaced() {
    begin "$1" "$2" || return 0
    new_group $T 512
    fill_cache $T 440
    before=$(group_cache_mib $T)
    free=$(group_free_mib $T 512)
    inactive=$(group_stat_mib $T inactive_file)
    if [ "$3" = bind ]; then
        run_ramsweep 60 $T /usr/bin/unshare -m sh -c "mount --bind $T $CGROOT && exec $RAMSWEEP"
        expect_log
    elif [ "$3" = fresh ]; then
        if [ $CGV = 1 ]; then
            mount_cgroup="mount -t cgroup -o memory memory $CGROOT"
        else
            mount_cgroup="mount -t cgroup2 none $CGROOT"
        fi
        # The same file system again on the same mount point is refused
        # (EBUSY): the namespace's copy of the mount goes first.
        mount_cgroup="umount $CGROOT && $mount_cgroup"
        run_ramsweep 60 $T /usr/bin/unshare -C -m sh -c "$mount_cgroup && exec $RAMSWEEP"
        expect_log
    else
        run_ramsweep 60 $T /usr/bin/unshare -C $RAMSWEEP
        expect_log '(\[GetPhysMemoryInfo\] get host statics fail: [0-9]+|\[err\] CPOSXPurgeAllDiskBuffers fail)$'
        expect_exit 255
        expect_no_group_kill $T
        cache_before=$before
        cache_after=$(group_cache_mib $T)
        [ "$drops" = 0 ] || fault "the machine's caches were dropped"
        [ "$cache_after" -ge $((before * 9 / 10)) ] || fault "the group's cache fell although every way failed"
        rule="failed closed, every way with its line; nothing dropped"
        finish
        remove_groups $T
        return 0
    fi
    expect_exit 0
    expect_no_group_kill $T
    expect_eviction "$before" "$(group_cache_mib $T)" "$free" "$inactive"
    finish
    remove_groups $T
}

# Dirty pages kept longer: the flusher's thresholds at 90% of memory and its
# expiry at an hour. release_writeback restores the kernel's values.
hold_writeback() {
    saved_background=$(cat /proc/sys/vm/dirty_background_ratio)
    saved_ratio=$(cat /proc/sys/vm/dirty_ratio)
    saved_expire=$(cat /proc/sys/vm/dirty_expire_centisecs)
    echo 90 >/proc/sys/vm/dirty_ratio
    echo 90 >/proc/sys/vm/dirty_background_ratio
    echo 360000 >/proc/sys/vm/dirty_expire_centisecs
}
release_writeback() {
    echo "$saved_background" >/proc/sys/vm/dirty_background_ratio
    echo "$saved_ratio" >/proc/sys/vm/dirty_ratio
    echo "$saved_expire" >/proc/sys/vm/dirty_expire_centisecs
}

# The disk-buffer way inside a limit. ramsweep runs in a 512 MiB group under
# an address-space limit too small for its arena, so the pressure purge fails
# and the plug-in runs; beside it a sibling group and the root group hold
# cache of their own. On v2 the plug-in reclaims the group's file cache
# through its memory.reclaim and nothing else; on v1, which has no reclaim of
# one group alone, it fails with its line and drops nothing. Either way the
# sibling's cache and the rest of the guest's stay whole.
# scoped_plugin NAME LAYOUT [dirty]
scoped_plugin() {
    begin "$1" "$2" || return 0
    new_group $T
    new_group $T/r 512
    new_group $T/s
    fill_cache $T/s 300 2048
    fill_cache $CGROOT 200 3072
    if [ "$3" = dirty ]; then
        # Written, not read: dirty pages, which reclaim cannot drop until
        # they are on the disk. The flusher's ratios and expiry are raised;
        # the row records how much of it was still dirty at the run.
        hold_writeback
        in_group $T/r dd if=/dev/zero of=/mnt/disk/dirty bs=1M count=150 2>/dev/null
        rule="dirty $(group_stat_mib $T/r file_dirty) MiB; "
    else
        fill_cache $T/r 150
    fi
    before=$(group_cache_mib $T/r)
    sibling_before=$(group_cache_mib $T/s)
    rest_before=$(($(host_cache_mib) - before - sibling_before))
    plugin_expected=1
    run_ramsweep 120 $T/r sh -c "ulimit -v 65536 && exec $RAMSWEEP"
    after=$(group_cache_mib $T/r)
    sibling_after=$(group_cache_mib $T/s)
    rest_after=$(($(host_cache_mib) - after - sibling_after))
    cache_before=$before
    cache_after=$after
    expect_exit 0
    expect_no_group_kill $T
    [ "$drops" = 0 ] || fault "the machine's caches were dropped ($drops drops)"
    [ "$sibling_after" -ge $((sibling_before * 9 / 10)) ] ||
        fault "the sibling's cache fell from $sibling_before to $sibling_after MiB"
    [ "$rest_after" -ge $((rest_before * 9 / 10)) ] ||
        fault "the rest of the guest's cache fell from $rest_before to $rest_after MiB"
    if [ $CGV = 2 ] && [ -e "$T/r/memory.reclaim" ]; then
        way="group reclaim"
        expect_log
        [ "$after" -le $((before / 10)) ] || fault "the group's cache was not reclaimed"
    else
        # cgroup v1, or a kernel before 5.19 without memory.reclaim.
        way="none (fails with its line)"
        expect_log '\[err\] CPOSXPurgeAllDiskBuffers fail$'
        grep -q 'CPOSXPurgeAllDiskBuffers fail' /tmp/ramsweep.err || fault "the way's line is missing"
        [ "$after" -ge $((before * 9 / 10)) ] || fault "the group's cache fell without a group reclaim"
    fi
    rule="${rule}scope $before->$after, sibling $sibling_before->$sibling_after, rest $rest_before->$rest_after MiB; way $way"
    finish
    release_writeback
    rm -f /mnt/disk/dirty
    remove_groups $T
}

# What `ramsweep-plan --run` reports from inside such a group, text and JSON,
# printed whole for the record.
scoped_report() {
    begin "$1" "$2" || return 0
    new_group $T
    new_group $T/r 512
    new_group $T/s
    fill_cache $T/s 300 2048
    plugin_expected=1
    for format in "" --json; do
        fill_cache $T/r 150
        run_ramsweep 180 $T/r sh -c "ulimit -v 65536 && exec ${RAMSWEEP}-plan --run $format >/tmp/ramsweep.out"
        echo "VMREPORT-BEGIN $1 $format"
        cat /tmp/ramsweep.err
        cat /tmp/ramsweep.out 2>/dev/null
        echo "VMREPORT-END $1"
    done
    expect_exit 0
    finish
    remove_groups $T
}

# The same report from a run with no limit: the pressure purge works
# host-wide, so the report shows the host's counts and cache.
host_report() {
    begin "$1" "$2" || return 0
    plugin_expected=1
    for format in "" --json; do
        fill_cache $CGROOT 400
        run_ramsweep 180 $CGROOT sh -c "exec ${RAMSWEEP}-plan --run $format >/tmp/ramsweep.out"
        echo "VMREPORT-BEGIN $1 $format"
        cat /tmp/ramsweep.err
        cat /tmp/ramsweep.out
        echo "VMREPORT-END $1"
    done
    expect_exit 0
    finish
}
