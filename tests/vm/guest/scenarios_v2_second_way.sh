# The disk-buffer way inside a cgroup v2 limit, beyond scoped_plugin's rows:
# it reclaims the run's own group and nothing above it, and never swaps.
# ramsweep runs under an address-space limit too small for its arena, so the
# pressure purge fails and the plug-in runs. init reads this file after the
# boot's own table and runs its scenarios.

# A kernel that refuses swappiness=0 in memory.reclaim (before 6.12), with
# swap on zram and a holder's anonymous memory in the group: asked for the
# group's file bytes without the argument, such a kernel makes up what the
# file pages cannot give by swapping the holder out. There the way must fail
# with its line and swap nothing, unless memory.swap.max 0 keeps the group
# from swapping; a kernel that takes the argument reclaims the cache either way.
# second_way_swap NAME SWAP_MAX
second_way_swap() {
    begin "$1" "v2: memory.max 512, zram swap 768, memory.swap.max $2, arena refused" || return 0
    echo 768M >/sys/block/zram0/disksize
    mkswap /dev/zram0 >/dev/null && swapon /dev/zram0 || fault "no swap on zram"
    new_group $T
    new_group $T/r 512
    echo "$2" >$T/r/memory.swap.max
    start_holder $T/r 200
    fill_cache $T/r 150
    # Whether this kernel takes the argument: a one-page ask that an older
    # kernel refuses before it reclaims anything.
    if echo "4096 swappiness=0" >$T/r/memory.reclaim 2>/dev/null; then takes=1; else takes=0; fi
    before=$(group_cache_mib $T/r)
    swap_before=$(awk '{print int($1 / 1048576)}' $T/r/memory.swap.current)
    swapouts_before=$(vmstat_value pswpout)
    plugin_expected=1
    run_ramsweep 120 $T/r sh -c "ulimit -v 65536 && exec $RAMSWEEP"
    swap_after=$(awk '{print int($1 / 1048576)}' $T/r/memory.swap.current)
    swapouts=$(($(vmstat_value pswpout) - swapouts_before))
    cache_before=$before
    cache_after=$(group_cache_mib $T/r)
    expect_exit 0
    expect_no_group_kill $T
    [ "$drops" = 0 ] || fault "the machine's caches were dropped ($drops drops)"
    [ "$swapouts" = 0 ] || fault "$swapouts pages swapped out (group swap $swap_before->$swap_after MiB)"
    if [ ! -e $T/r/memory.reclaim ]; then
        way="none (no memory.reclaim before 5.19)"
        expect_log '\[err\] CPOSXPurgeAllDiskBuffers fail$'
    elif [ $takes = 1 ] || [ "$2" = 0 ]; then
        way="group reclaim"
        expect_log
        [ "$cache_after" -le $((cache_before / 10)) ] || fault "the group's cache was not reclaimed"
    else
        way="none (fails with its line)"
        expect_log '\[err\] CPOSXPurgeAllDiskBuffers fail$'
        grep -q 'CPOSXPurgeAllDiskBuffers fail' /tmp/ramsweep.err || fault "the way's line is missing"
    fi
    rule="swappiness=0 $([ $takes = 1 ] && echo taken || echo refused); way $way; swapped out $swapouts pages, group swap $swap_before->$swap_after MiB"
    finish
    remove_groups $T
    swapoff /dev/zram0
    echo 1 >/sys/block/zram0/reset
}

# The limit on a parent only: ramsweep's own group has none, a sibling under
# the same parent holds cache. The way reclaims ramsweep's own group; the
# parent's memory.reclaim would take the sibling's cache too.
second_way_own_group() {
    begin "$1" "v2: memory.max 512 on the parent only, sibling cache, arena refused" || return 0
    new_group $T 512
    new_group $T/r
    new_group $T/s
    fill_cache $T/s 200 2048
    fill_cache $T/r 150
    before=$(group_cache_mib $T/r)
    sibling_before=$(group_cache_mib $T/s)
    plugin_expected=1
    run_ramsweep 120 $T/r sh -c "ulimit -v 65536 && exec $RAMSWEEP"
    cache_before=$before
    cache_after=$(group_cache_mib $T/r)
    sibling_after=$(group_cache_mib $T/s)
    expect_exit 0
    expect_no_group_kill $T
    [ "$drops" = 0 ] || fault "the machine's caches were dropped ($drops drops)"
    if [ -e $T/r/memory.reclaim ]; then
        expect_log
        [ "$cache_after" -le $((cache_before / 10)) ] || fault "the group's cache was not reclaimed"
    else
        expect_log '\[err\] CPOSXPurgeAllDiskBuffers fail$'
    fi
    [ "$sibling_after" -ge $((sibling_before * 9 / 10)) ] ||
        fault "the sibling's cache fell from $sibling_before to $sibling_after MiB"
    rule="sibling $sibling_before->$sibling_after MiB"
    finish
    remove_groups $T
}

# What memory.reclaim without swappiness=0 swaps when asked only for the
# group's clean inactive file pages, beside 200 MiB of anonymous memory with
# swap on; the cache read READS times (twice: most of it on the active list).
# Printed for the record: the way asks such a kernel nothing while the group
# can swap.
# reclaim_inactive_measure NAME READS
reclaim_inactive_measure() {
    begin "$1" "v2: memory.max 512, zram swap 768, 150 MiB cache read $2 times, ask inactive_file" || return 0
    echo 768M >/sys/block/zram0/disksize
    mkswap /dev/zram0 >/dev/null && swapon /dev/zram0 || fault "no swap on zram"
    new_group $T 512
    start_holder $T 200
    reads=0
    while [ $reads -lt "$2" ]; do
        fill_cache $T 150
        reads=$((reads + 1))
    done
    cache_before=$(group_cache_mib $T)
    active=$(group_stat_mib $T active_file)
    ask=$(awk '$1 == "inactive_file" {i = $2} $1 == "file_dirty" {d = $2} $1 == "file_writeback" {w = $2}
        END {print i - d - w}' $T/memory.stat)
    swapouts_before=$(vmstat_value pswpout)
    start=$(uptime_cs)
    echo "$ask" >$T/memory.reclaim 2>/dev/null
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    swapouts=$(($(vmstat_value pswpout) - swapouts_before))
    cache_after=$(group_cache_mib $T)
    rule="active $active MiB, asked $((ask >> 20)) MiB, swapped out $swapouts pages"
    finish
    remove_groups $T
    swapoff /dev/zram0
    echo 1 >/sys/block/zram0/reset
}

scenario second_way_swap v2-second-way-swap max
scenario second_way_swap v2-second-way-swap.max-0 0
scenario second_way_own_group v2-second-way-own-group
scenario reclaim_inactive_measure v2-reclaim-inactive-measure-1 1
scenario reclaim_inactive_measure v2-reclaim-inactive-measure-2 2
