# The cgroup v2 boot: 2 GiB, 2 CPUs, the unified hierarchy at /sys/fs/cgroup.

. /opt/vm/scenarios_v2_scope.sh

# A limit above ramsweep's own group: on the parent only, or on both (the
# tighter one is the limit pressed toward). A sibling's cache under the
# parent shows whether the purge stayed in its own subtree where it should.
# nested_purge NAME PARENT_LIMIT CHILD_LIMIT(0: none) SIBLING_CACHE
nested_purge() {
    if [ "$3" -gt 0 ]; then where="child $3, parent $2"; else where="parent $2 only"; fi
    begin "$1" "v2: memory.max on $where" || return 0
    new_group $T "$2"
    new_group $T/c
    [ "$3" -gt 0 ] && set_limit $T/c "$3"
    new_group $T/s
    [ "$4" -gt 0 ] && fill_cache $T/s "$4" 2048
    fill_cache $T/c 440
    if [ "$3" -gt 0 ] && [ "$3" -lt "$2" ]; then
        limiting=$T/c limit=$3
    else
        limiting=$T limit=$2
    fi
    before=$(group_cache_mib $T/c)
    sibling_before=$(group_cache_mib $T/s)
    free=$(group_free_mib $limiting $limit)
    inactive=$(group_stat_mib $limiting inactive_file)
    press_quietly $T/c $T
    expect_eviction "$before" "$(group_cache_mib $T/c)" "$free" "$inactive"
    if [ $limiting = $T/c ]; then
        sibling_after=$(group_cache_mib $T/s)
        [ "$sibling_after" -ge $((sibling_before * 9 / 10)) ] ||
            fault "the sibling's cache fell from $sibling_before to $sibling_after MiB"
    fi
    finish
    remove_groups $T
}

# memory.high below memory.max: the kernel throttles every allocation above
# high, so high is the limit to press toward, or the run crawls.
high_below_max() {
    begin "$1" "v2: memory.high 512, memory.max 1024" || return 0
    new_group $T 1024
    echo $((512 << 20)) >$T/memory.high
    fill_cache $T 440
    before=$(group_cache_mib $T)
    free=$(group_free_mib $T 512)
    inactive=$(group_stat_mib $T inactive_file)
    press_quietly $T $T
    expect_eviction "$before" "$(group_cache_mib $T)" "$free" "$inactive"
    # Pressing toward high takes as long as pressing toward max does (a
    # few seconds here); throttled above high, it takes minutes.
    awk -v s="$seconds" 'BEGIN {exit !(s > 30)}' && fault "took $seconds s (throttled above memory.high)"
    finish
    remove_groups $T
}

# A sibling whose cache memory.min (or memory.low) protects: the purge must
# leave it, and must not count it as memory the kernel can give back.
# protected_sibling NAME KNOB
protected_sibling() {
    begin "$1" "v2: sibling with $2 under a parent's limit" || return 0
    new_group $T 640
    new_group $T/s
    echo $((320 << 20)) >$T/s/$2
    new_group $T/r
    fill_cache $T/s 250 2048
    fill_cache $T/r 330
    before=$(group_cache_mib $T/r)
    sibling_before=$(group_cache_mib $T/s)
    press_quietly $T/r $T
    cache_before=$before
    cache_after=$(group_cache_mib $T/r)
    sibling_after=$(group_cache_mib $T/s)
    rule="protected sibling $sibling_before->$sibling_after"
    [ "$sibling_after" -ge $((sibling_before * 9 / 10)) ] ||
        fault "the protected sibling's cache fell from $sibling_before to $sibling_after MiB"
    [ "$cache_after" -lt "$cache_before" ] || fault "its own cache was not evicted"
    finish
    remove_groups $T
}

# Swap on zram: a holder's anonymous memory counts as inactive only as far as
# free swap reaches and the arena may take (what the group can give back
# without swap: its headroom and its page cache), and must come back
# intact. SWAP_MAX limits what the group may swap ("max": no limit).
zram_swap() {
    begin "$1" "v2: zram swap 768, memory.swap.max $2" || return 0
    echo 768M >/sys/block/zram0/disksize
    mkswap /dev/zram0 >/dev/null && swapon /dev/zram0 || fault "no swap on zram"
    new_group $T 512
    echo "$2" >$T/memory.swap.max
    start_holder $T 300
    fill_cache $T 150
    before=$(group_cache_mib $T)
    free=$(group_free_mib $T 512)
    anon=$(group_stat_mib $T inactive_anon)
    swap_free=$(meminfo_mib SwapFree)
    [ "$anon" -gt "$swap_free" ] && anon=$swap_free
    inactive=$(($(group_stat_mib $T inactive_file) + anon))
    budget=$((512 - 8 - $(group_usage_mib $T) + before))
    [ $inactive -gt $((budget - free)) ] && inactive=$((budget - free))
    press_quietly $T $T
    expect_eviction "$before" "$(group_cache_mib $T)" "$free" "$inactive"
    rule="$rule; inactive anon $(group_stat_mib $T inactive_anon), swap used $(awk '{print int($1 / 1048576)}' $T/memory.swap.current) MiB"
    finish
    remove_groups $T
    swapoff /dev/zram0
    echo 1 >/sys/block/zram0/reset
}

# No limit anywhere: a host-wide purge beside a holder of most of the memory,
# leaving LEAVE MiB free above the low watermarks next to 400 MiB of cache:
# 60 puts the demand rule in its F+I band, 140 in its F+I/2 band (what the
# holder leaves varies by a few tens of MiB from run to run; the rule is
# worked out from the inactive memory ramsweep counts, host_inactive_mib).
# The kernel may take up to the gap between the low and min watermarks from
# free memory instead of the cache: PERCENT of the share must leave.
# host_wide NAME LEAVE PERCENT
host_wide() {
    begin "$1" "v2: root group, no limit, $2 MiB left free" || return 0
    fill_cache $CGROOT 400
    start_holder $CGROOT $(($(host_free_mib) - $2))
    rule=
    before=$(host_cache_mib)
    free=$(host_free_mib)
    inactive=$(host_inactive_mib)
    run_ramsweep 60 $CGROOT $RAMSWEEP
    expect_exit 0
    expect_log
    expect_eviction "$before" "$(host_cache_mib)" "$free" "$inactive" "$3"
    rule="$rule; holder $holder_mib MiB; $(taken_back_mib) MiB of the arena's taken back; $(direct_compactions) direct compactions"
    finish
}

# The real disk-buffer plug-in: the first way fails (a junk /proc/meminfo in
# ramsweep's own mount namespace), the plug-in drops the guest's caches.
real_plugin() {
    begin "$1" "v2: root group, no limit, root" || return 0
    fill_cache $CGROOT 400
    echo "not a meminfo" >/tmp/junk-meminfo
    before=$(host_cache_mib)
    plugin_expected=1
    run_ramsweep 60 $CGROOT /usr/bin/unshare -m sh -c "mount --bind /tmp/junk-meminfo /proc/meminfo && exec $RAMSWEEP"
    expect_exit 0
    expect_log '\[GetPhysMemoryInfo\] get host statics fail: [0-9]+$'
    grep -q 'get host statics fail' /tmp/ramsweep.err || fault "the first way did not fail: the plug-in was not reached"
    cache_before=$before
    cache_after=$(host_cache_mib)
    [ "$cache_after" -le $((cache_before / 10)) ] || fault "the caches were not dropped"
    finish
}

# The loader tests that write the real /proc/sys/vm/drop_caches: their stage
# must be on a real file system (tmpfs pages are never dropped).
loader_tests() {
    begin "$1" "v2: root group, build-tree test binary" || return 0
    . /opt/vm/build.env
    loader=$BUILD_DIR/tests/linux/loader/loader_stage
    mkdir -p /mnt/disk/loader_stage
    cp -a $loader/. /mnt/disk/loader_stage/
    mount --bind /mnt/disk/loader_stage $loader
    start=$(uptime_cs)
    RAMSWEEP_GUEST=1 timeout 300 $loader/bin/ramsweep_loader_test --gtest_brief=1 >/tmp/loader.out 2>&1
    rc=$?
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    [ $rc = 0 ] || fault "exit $rc: $(grep -E '^\[  FAILED  \]' /tmp/loader.out | head -n 5 | tr '\n' '/')"
    rule="$(grep -E '^\[  PASSED  \]' /tmp/loader.out | sed 's/\[  PASSED  \] //'), $(grep -cE '^\[  SKIPPED \]' /tmp/loader.out) skipped"
    cp /tmp/loader.out /tmp/ramsweep.err
    finish
    umount $loader
}

# What the group's memory.reclaim leaves of 150 MiB of dirty cache after no
# flush, a machine-wide sync, or a syncfs of the file system it lies on; and
# what each costs. Printed for the record; the plug-in flushes with syncfs.
# flush_measure NAME none|sync|syncfs
flush_measure() {
    begin "$1" "v2: memory.max 512, 150 MiB dirty, flush $2" || return 0
    new_group $T 512
    hold_writeback
    in_group $T dd if=/dev/zero of=/mnt/disk/dirty bs=1M count=150 2>/dev/null
    cache_before=$(group_cache_mib $T)
    dirty=$(group_stat_mib $T file_dirty)
    start=$(uptime_cs)
    case $2 in
    sync) sync ;;
    syncfs) sync -f /mnt/disk/dirty ;;
    esac
    flushed=$(uptime_cs)
    echo $((cache_before << 20)) >$T/memory.reclaim 2>/dev/null
    rc=$?
    end=$(uptime_cs)
    cache_after=$(group_cache_mib $T)
    seconds=$(awk -v cs=$((end - start)) 'BEGIN {printf "%.2f", cs / 100}')
    rule="dirty $dirty MiB, flush $(awk -v cs=$((flushed - start)) 'BEGIN {printf "%.2f", cs / 100}') s, reclaim $(awk -v cs=$((end - flushed)) 'BEGIN {printf "%.2f", cs / 100}') s, left dirty $(group_stat_mib $T file_dirty) MiB"
    finish
    release_writeback
    rm -f /mnt/disk/dirty
    remove_groups $T
}

thp_purge() {
    echo "$2" >/sys/kernel/mm/transparent_hugepage/enabled
    limited_purge "$1" "v2: memory.max 512, THP $2" 512 260 200
}

run_scenarios() {
    scenario limited_purge v2-max-cache "v2: memory.max 512" 512 460 0
    scenario limited_purge v2-max-cache-holder "v2: memory.max 512" 512 260 200
    scenario nested_purge v2-parent-limit 512 0 0
    scenario nested_purge v2-both-limits 1024 512 300
    scenario high_below_max v2-high-below-max
    scenario protected_sibling v2-sibling-memory.min memory.min
    scenario protected_sibling v2-sibling-memory.low memory.low
    scenario zram_swap v2-zram-swap max
    scenario zram_swap v2-zram-swap.max-0 0
    scenario thp_purge v2-thp-never-cache-holder never
    scenario thp_purge v2-thp-always-cache-holder always
    scenario namespaced v2-bind-own-group "v2: no cgroup ns, own group bind-mounted" bind
    scenario namespaced v2-ns-fresh-mount "v2: cgroup ns, own cgroup2 mount" fresh
    scenario namespaced v2-ns-whole-tree "v2: cgroup ns, sees the whole tree" whole
    scenario host_wide host-wide-holder 60 90
    scenario host_wide host-wide-holder-half 140 90
    scenario real_plugin plugin-real-drop
    scenario loader_tests loader-drop-caches-tests
    scenario scoped_plugin v2-scoped-plugin "v2: memory.max 512, arena refused, sibling + root cache"
    scenario scoped_plugin v2-scoped-plugin-dirty "v2: memory.max 512, arena refused, dirty cache" dirty
    scenario flush_measure v2-flush-none none
    scenario flush_measure v2-flush-sync sync
    scenario flush_measure v2-flush-syncfs syncfs
    scenario scoped_report v2-scoped-report "v2: memory.max 512, arena refused: ramsweep-plan --run"
    scenario host_report v2-host-report "v2: root group, no limit: ramsweep-plan --run"
    run_scope_scenarios
}
