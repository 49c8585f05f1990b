// Flushing dirty data and dropping the kernel's clean caches through
// /proc/sys/vm/drop_caches. Shared by the kernel purge call (platform layer)
// and the disk-buffer plug-in, which each link their own copy.
#pragma once

namespace platform {

// The values the kernel accepts in drop_caches.
enum class KernelCaches : char {
    pageCache = '1',                // clean page cache only
    pageCacheDentriesInodes = '3',  // page cache plus reclaimable dentries and inodes
};

inline constexpr const char* kDropCachesPath = "/proc/sys/vm/drop_caches";

// Opens dropCachesPath (a parameter so that tests can point it at an ordinary
// file) for writing, then flushes the file systems of the mount namespace
// (flushFileSystems: never a network, FUSE or automount one), then writes the
// value for `caches`. A caller that may not write it never flushes. Returns 0, or the errno of the step that
// failed: EACCES without root, EROFS where /proc/sys is read-only.
int dropKernelCaches(KernelCaches caches, const char* dropCachesPath = kDropCachesPath);

}  // namespace platform
