// purgeRamByCoreProfile and purgeRamBySyscall: ask the system to purge.
//
// The disk-buffer plug-in is never linked: it is found by path and its two
// functions by name at run time, so ramsweep runs where the plug-in is
// missing, unloadable or incomplete, and that way then simply fails.
#include "ramsweep.h"

using namespace platform;

namespace {
constexpr const char* kFrameworkComponent = "PrivateFrameworks/CoreProfile.framework";

using CopyCurrentSystemFn = void* (*)(CFTypeRef* error);
using PurgeAllDiskBuffersFn = std::int32_t (*)(void* currentSystem, CFTypeRef* error);

// Releases an error object left in the slot, and clears the slot for the next call.
void releaseError(CFTypeRef& errorSlot) {
    if (errorSlot != nullptr) {
        CFRelease(errorSlot);
        errorSlot = nullptr;
    }
}
}  // namespace

std::int32_t purgeRamByCoreProfile() {
    std::int32_t status = -1;

    const auto libraryDirs = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSSystemDomainMask, true);
    if (!libraryDirs || libraryDirs->empty()) {
        return -1;
    }

    const std::string bundlePath = stringByAppendingPathComponent(libraryDirs->front(), kFrameworkComponent);
    const auto bundle = bundleWithPath(bundlePath);
    if (!bundle) {
        return -1;
    }

    // A failed load is no failure by itself: dlopen decides.
    (void)load(*bundle);

    const auto executable = executablePath(*bundle);
    const LibraryHandle library(dlopen(executable ? executable->c_str() : nullptr, 0));
    if (!library) {
        return -1;
    }

    // Both lookups are made before either is tested.
    auto* copyCurrentSystem = reinterpret_cast<CopyCurrentSystemFn>(dlsym(library.get(), "CPCopyCurrentMacOSX"));
    auto* purgeAllDiskBuffers =
        reinterpret_cast<PurgeAllDiskBuffersFn>(dlsym(library.get(), "CPOSXPurgeAllDiskBuffers"));
    if (copyCurrentSystem == nullptr || purgeAllDiskBuffers == nullptr) {
        return -1;
    }

    CFTypeRef errorSlot = nullptr;
    // Handed back to the plug-in only; it is not ours to release.
    void* currentSystem = copyCurrentSystem(&errorSlot);
    if (currentSystem == nullptr) {
        NSLog("[err] pCPCopyCurrentMacOSX fail");
        releaseError(errorSlot);
        return -1;
    }
    releaseError(errorSlot);

    if (purgeAllDiskBuffers(currentSystem, &errorSlot) == 0) {
        status = 0;
    } else {
        NSLog("[err] CPOSXPurgeAllDiskBuffers fail");
    }
    releaseError(errorSlot);
    return status;
}

std::int32_t purgeRamBySyscall() {
    return static_cast<std::int32_t>(platform::syscall(455));
}
