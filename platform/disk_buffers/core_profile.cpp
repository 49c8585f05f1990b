// The disk-buffer plug-in, loaded by ramsweep at run time.
//
// It exports exactly two C functions (core_profile.map). On Linux, "purge all
// disk buffers" means: flush dirty data, then drop the clean page cache,
// dentries and inodes through drop_caches, which only root may write.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "cf_object.h"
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
    const int dropError = platform::dropKernelCaches(platform::KernelCaches::pageCacheDentriesInodes);
    if (dropError != 0) {
        leaveError(error, dropError);
        return -1;
    }
    return 0;
}

}  // extern "C"
