# The v2 boot's scenarios of a run whose scope is partly out of sight: a
# parent's limit above the cgroup namespace (sourced by scenarios_v2.sh).

# A group nothing limits, below a 512 MiB parent, beside a sibling holding
# 200 MiB; 150 MiB of cache and the run in the group. hidden: the run in a
# cgroup namespace of its own with its own cgroup2 mount, as Docker, Podman
# and containerd make one for a container without --memory in a slice with
# MemoryMax=: the parent is out of sight, and the host's counts are only an
# upper bound. The run must take the first stall for that limit reclaiming
# and give back at once: the limit reclaims a few times, not hundreds. Its
# workers still touch the rest of their host-sized shares, given back as they
# go, which takes the time touching that much takes. visible: the same
# without the namespace, the parent's limit in sight, for comparison. With
# GROUP_LIMIT_MIB the group has a limit of its own far above the parent's (a
# container's --memory below a tighter slice): in sight, it must not switch
# the watch for the hidden one off.
# hidden_parent NAME hidden|visible [GROUP_LIMIT_MIB]
hidden_parent() {
    begin "$1" "v2: parent memory.max 512 $2, sibling holder 200, ${3:-no} limit in the group" || return 0
    new_group $T 512
    new_group $T/c "${3:-}"
    new_group $T/s
    start_holder $T/s 200
    fill_cache $T/c 150
    before=$(group_cache_mib $T/c)
    max_before=$(max_events $T)
    if [ "$2" = hidden ]; then
        # The same file system again on the same mount point is refused
        # (EBUSY): the namespace's copy of the mount goes first.
        run_ramsweep 60 $T/c /usr/bin/unshare -C -m sh -c \
            "umount $CGROOT && mount -t cgroup2 none $CGROOT && exec $RAMSWEEP"
    else
        run_ramsweep 60 $T/c $RAMSWEEP
    fi
    expect_exit 0
    expect_log
    expect_no_group_kill $T
    cache_before=$before
    cache_after=$(group_cache_mib $T/c)
    reached=$(($(max_events $T) - max_before))
    rule="the parent's memory.max reached $reached times"
    # Unseen, the limit held the purge's faults in its reclaim 657 times.
    [ "$2" = hidden ] && [ $reached -gt 50 ] && fault "the hidden limit reclaimed $reached times"
    finish
    remove_groups $T
}

run_scope_scenarios() {
    scenario hidden_parent v2-ns-hidden-parent hidden
    scenario hidden_parent v2-ns-hidden-parent-limit-in-sight hidden 4096
    scenario hidden_parent v2-visible-parent visible
}
