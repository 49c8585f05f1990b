// The disk-buffer plug-in, loaded by ramsweep at run time.
//
// It exports exactly two C functions (core_profile.map). On Linux, "purge all
// disk buffers" means the disk buffers of the run's scope: where a memory
// limit confines the run, the file cache of the run's own group, through its
// cgroup v2 memory.reclaim, never by swapping; where none does, the whole
// machine's (flush dirty data, then drop the clean page cache, dentries and
// inodes through drop_caches, which only root may write). Where the scope has no reclaim of
// its own (cgroup v1) or cannot be known, nothing is dropped: the purge fails
// rather than empty every other workload's cache (disk_buffer_way.h).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "cf_object.h"
#include "disk_buffers/disk_buffer_way.h"
#include "disk_buffers/group_reclaim.h"
#include "plugin/drop_caches.h"

namespace {

// The current-system object: one per process, never freed by the caller.
struct CurrentSystem {
    const char* kernelName;
};
CurrentSystem currentSystem{"Linux"};

void releaseCoreProfileError(CFTypeRef self) {
    ::free(const_cast<void*>(self));
}

// Leaves a new error object carrying errnoValue in *error, when there is a slot.
// Out of memory leaves the slot empty: the failure is still reported by the result.
void leaveError(CFTypeRef* error, int errnoValue) {
    if (error == nullptr) {
        return;
    }
    auto* object = static_cast<CoreProfileError*>(::malloc(sizeof(CoreProfileError)));
    if (object == nullptr) {
        return;
    }
    object->header.release = releaseCoreProfileError;
    object->errnoValue = errnoValue;
    *error = object;
}

// Purges the disk buffers of this run's scope: 0, or the errno behind the failure.
int purgeScopedDiskBuffers() {
    using namespace platform::disk_buffers;
    const platform::memory::CgroupDiscovery discovery = platform::memory::discoverMemoryCgroup("/", "/");
    const DiskBufferWayChoice choice = chooseDiskBufferWay(discovery, probeScope(discovery));
    switch (choice.way) {
        case DiskBufferWay::hostWideDrop:
            return platform::dropKernelCaches(platform::KernelCaches::pageCacheDentriesInodes);
        case DiskBufferWay::groupReclaim:
            return reclaimGroupFileCache(choice.groupDirectory,
                                         discovery.limiting ? discovery.limiting->swapRoomBytes : std::nullopt);
        case DiskBufferWay::none:
            break;
    }
    return discovery.error != 0 ? discovery.error : EOPNOTSUPP;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* CPCopyCurrentMacOSX(CFTypeRef* /*error*/) {
    return &currentSystem;
}

__attribute__((visibility("default"))) int32_t CPOSXPurgeAllDiskBuffers(void* system, CFTypeRef* error) {
    if (system != &currentSystem) {
        leaveError(error, EINVAL);
        return -1;
    }
    const int purgeError = purgeScopedDiskBuffers();
    if (purgeError != 0) {
        leaveError(error, purgeError);
        return -1;
    }
    return 0;
}

}  // extern "C"
