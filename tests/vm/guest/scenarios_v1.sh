# The cgroup v1 boot: 2 GiB, 2 CPUs, only the memory controller's v1
# hierarchy mounted (at /sys/fs/cgroup/memory), as an older host or a
# runtime on one has it.

run_scenarios() {
    scenario limited_purge v1-limit-cache "v1: memory.limit_in_bytes 512" 512 460 0
    scenario limited_purge v1-limit-cache-holder "v1: memory.limit_in_bytes 512" 512 260 200
    scenario namespaced v1-ns-fresh-mount "v1: cgroup ns, own memory hierarchy mount" fresh
    scenario namespaced v1-ns-whole-tree "v1: cgroup ns, sees the whole tree" whole
}
