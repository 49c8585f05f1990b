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
# group or fail closed (the first way fails with its log line; the plug-in,
# as root, then drops the caches) and never size itself to the machine.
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
        plugin_expected=1
        run_ramsweep 60 $T /usr/bin/unshare -C $RAMSWEEP
        expect_log '\[GetPhysMemoryInfo\] get host statics fail: [0-9]+$'
    fi
    expect_exit 0
    expect_no_group_kill $T
    expect_eviction "$before" "$(group_cache_mib $T)" "$free" "$inactive"
    if [ -s /tmp/ramsweep.err ]; then
        rule="$rule; failed closed, the plug-in dropped the caches"
    fi
    finish
    remove_groups $T
}
