// Which way the disk-buffer plug-in purges: the whole machine's caches, the
// file cache of the run's own group, or none at all. The choice is a pure
// function of what the discovery of the limiting group found and of a few
// probes, so that it can be tested from a table and shown by ramsweep-plan
// exactly as a run would take it.
#pragma once

#include <string>

#include "memory/cgroup_discovery.h"

namespace platform::disk_buffers {

enum class DiskBufferWay {
    hostWideDrop,  // flush, then drop_caches: every cache of the machine
    groupReclaim,  // the run's own group's memory.reclaim, for its file cache alone
    none,          // the way fails: its scope has no reclaim of its own, or is unknown
};

// What the choice needs beyond the discovery, read by probeScope.
struct ScopeProbes {
    // The discovery found the kernel's initial cgroup namespace: the cgroup
    // paths this process sees are the host's. An unknown answer is false.
    bool initialCgroupNamespace = false;
    // The discovery read /proc/self/cgroup naming the root group "/" on every line.
    bool rootGroup = false;
    // The run's own group's memory.reclaim opens for writing (v2 only).
    bool reclaimWritable = false;
};

struct DiskBufferWayChoice {
    DiskBufferWay way = DiskBufferWay::none;
    std::string groupDirectory;  // with groupReclaim: the group whose memory.reclaim is written
    std::string reason;          // why this way, one line for a person
};

DiskBufferWayChoice chooseDiskBufferWay(const memory::CgroupDiscovery& discovery, const ScopeProbes& probes);

// The probes for this process: the discovery's answers on its namespace and
// group, and its own group's memory.reclaim when the discovery found a v2 limit.
ScopeProbes probeScope(const memory::CgroupDiscovery& discovery);

// "host-wide drop", "group reclaim" or "none".
const char* diskBufferWayName(DiskBufferWay way);

}  // namespace platform::disk_buffers
