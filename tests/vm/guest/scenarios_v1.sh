# The cgroup v1 boot: 2 GiB, 2 CPUs, only the memory controller's v1
# hierarchy mounted (at /sys/fs/cgroup/memory), as an older host or a
# runtime on one has it.

# A hybrid machine (systemd's default before cgroup v2): a cgroup2 mount
# without controllers beside the v1 memory hierarchy.
hybrid_purge() {
    mkdir -p /sys/fs/cgroup/unified
    mount -t cgroup2 none /sys/fs/cgroup/unified
    limited_purge "$1" "v1 + empty cgroup2 (hybrid): memory.limit_in_bytes 512" 512 460 0
    umount /sys/fs/cgroup/unified
}

run_scenarios() {
    scenario limited_purge v1-limit-cache "v1: memory.limit_in_bytes 512" 512 460 0
    scenario limited_purge v1-limit-cache-holder "v1: memory.limit_in_bytes 512" 512 260 200
    scenario hybrid_purge v1-hybrid-limit-cache
    scenario namespaced v1-bind-own-group "v1: no cgroup ns, own group bind-mounted" bind
    scenario namespaced v1-ns-fresh-mount "v1: cgroup ns, own memory hierarchy mount" fresh
    scenario namespaced v1-ns-whole-tree "v1: cgroup ns, sees the whole tree" whole
    scenario scoped_plugin v1-scoped-plugin "v1: limit 512, arena refused, sibling + root cache"
    scenario scoped_report v1-scoped-report "v1: limit 512, arena refused: ramsweep-plan --run"
}
