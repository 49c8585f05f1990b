# The many-CPU table (a guest with 16 or 64 virtual CPUs, cgroup v2): what
# grows with the processor count. The stopped purge's net (one stretch per
# worker firm, smaller stretches where that would not fit), the band where
# the cache lies in a sibling group, a group's own purge and a host-wide one.
# The v2 table's scenarios, reused here by name.
. /opt/vm/scenarios_v2.sh
. /opt/vm/stopped_purge.sh

# A 1024 MiB group with 700 MiB of cache in one child and the run in another:
# the kernel's reclaim under the parent takes from both children, so the
# run's own lazily freed pages go in part of the cache's place and are asked
# for again. The bar is 80 % of the band's share: the rounds end once little
# more is taken, at times a little short of the whole share
# (docs/reliability.md has the figures).
sibling_purge() {
    begin "$1" "v2: memory.max 1024, the cache in a sibling group of the run's" || return 0
    new_group $T 1024
    new_group $T/cache
    new_group $T/run
    fill_cache $T/cache 700
    before=$(group_cache_mib $T/cache)
    free=$(group_free_mib $T 1024)
    inactive=$(group_stat_mib $T inactive_file)
    press_quietly $T/run $T
    # The sibling's own counters, once the kernel has folded them in (7.x
    # does it at the latest every 2 s), as its file list holds no page of the run's.
    sleep 2
    expect_eviction "$before" "$(group_cache_mib $T/cache)" "$free" "$inactive" 80
    rule="$rule; $(taken_back_mib) MiB of the arena's taken back"
    finish
    remove_groups $T
}

# The host-wide scenario first: a purge of many threads ends with memory
# the kernel frees a moment after the process (its address space goes in a
# worker thread, once the per-process futex hash lets go of it), which the
# next scenario's holder would leave free and the host-wide run find.
run_scenarios() {
    scenario host_wide many-host-wide-holder-half 140 90
    scenario limited_purge many-max-cache "v2: memory.max 512, $(nproc) CPUs" 512 460 0
    scenario sibling_purge many-sibling-cache
    scenario stopped_purge_oom_group many-stopped-purge-oom-group
}
