# The NUMA boot: 2 GiB split over 4 nodes, 8 CPUs (2 per node), cgroup v2.

node_cache_mib() { # NODE
    awk '$3 == "Active(file):" || $3 == "Inactive(file):" {sum += $4} END {print int(sum / 1024)}' \
        /sys/devices/system/node/node$1/meminfo
}
all_node_caches() {
    for node in 0 1 2 3; do
        printf '%s ' "$(node_cache_mib $node)"
    done
}

# A host-wide purge with cache on every node (each node's share read by one
# of its own CPUs) beside a holder of most of the rest: one worker per CPU,
# cache evicted from every node, nobody killed.
numa_host_wide() {
    begin "$1" "4 nodes, 8 CPUs, root group, no limit" || return 0
    for node in 0 1 2 3; do
        fill_cache $CGROOT 200 $((node * 256)) $((node * 2))
    done
    # 120 MiB left free keeps the demand rule in its F+I band as ramsweep
    # sees it too (inactive less the margin and the drift, still at least 4
    # times free), whatever the holder leaves from run to run.
    start_holder $CGROOT $(($(host_free_mib) - 120))
    before=$(host_cache_mib)
    free=$(host_free_mib)
    inactive=$(host_inactive_mib)
    nodes_before=$(all_node_caches)
    start=$(uptime_cs)
    timeout 120 $RAMSWEEP 2>/tmp/ramsweep.err &
    pid=$!
    most_threads=0
    while kill -0 $pid 2>/dev/null; do
        threads=$(awk '$1 == "Threads:" {print $2}' /proc/$pid/status 2>/dev/null)
        [ "${threads:-0}" -gt $most_threads ] && most_threads=$threads
    done
    wait $pid
    rc=$?
    seconds=$(awk -v cs=$(($(uptime_cs) - start)) 'BEGIN {printf "%.2f", cs / 100}')
    nodes_after=$(all_node_caches)
    taken_back=$(taken_back_mib)
    expect_exit 0
    expect_log
    # Reclaim takes from every node in turn, and a node whose cache is gone
    # gives up the arena's lazily freeable pages in place of the cache that
    # other nodes still hold (docs/design.md): 0 to 96 MiB a run. The run
    # pressed for its whole share when the cache evicted and the arena's pages
    # taken in its place make 90 % of it; the cache alone makes 80 %.
    expect_eviction "$before" "$(host_cache_mib)" "$free" "$inactive" 80
    [ $((evicted + taken_back)) -ge $((share * 90 / 100)) ] ||
        fault "evicted $evicted MiB of cache, and the kernel took $taken_back MiB of the arena's in its place; the rule ($rule) asks for $share"
    # Main thread plus one worker per CPU, at the least.
    [ $most_threads -gt $(nproc) ] || fault "at most $most_threads threads seen for $(nproc) CPUs"
    node=0
    for node_before in $nodes_before; do
        node_after=$(echo $nodes_after | cut -d' ' -f$((node + 1)))
        # Where the kernel reclaims first varies with each node's free
        # memory: every node gives back some, not an even share.
        [ $node_after -le $((node_before * 9 / 10)) ] || fault "node $node's cache went only from $node_before to $node_after MiB"
        node=$((node + 1))
    done
    rule="$rule; per node $(echo $nodes_before | tr ' ' '/') -> $(echo $nodes_after | tr ' ' '/') MiB; $most_threads threads; $taken_back MiB of the arena's taken back; $(direct_compactions) direct compactions"
    finish
}

run_scenarios() {
    scenario numa_host_wide numa-host-wide
}
