// Whether this kernel frees pages lazily when asked (MADV_FREE), found on a
// page of the probe's own when an arena is made.
//
// The arena's first net is that the pages its callers have moved past are
// lazily freeable (lazy_free_tracking.h): still charged, so they press the
// caches out, but reclaimed by the kernel itself when anyone needs memory,
// even while the purge is stopped or starved. Two kernels break it:
//   - before 4.5 there is no MADV_FREE: madvise refuses it (EINVAL);
//   - from 4.5 to 4.11, on a machine without swap, MADV_FREE frees the pages
//     at once, as MADV_DONTNEED does: the marking would discard what the
//     purge holds every millisecond, and the purge would press nothing.
// And one process-wide setting breaks it on any kernel: a seccomp filter that
// leaves out mincore (systemd's @system-service set does). The tracking finds
// how far each caller has got through mincore alone; refused, it would mark
// nothing, and the purge would press with every page firmly held.
// The policy where it is not lazy, or the pages cannot be seen: no arena.
// The guard's give-back alone is no net for a purge that is stopped or starved at the edge (it cannot run
// then, and another process is OOM-killed instead); and where pages are
// freed at once a purge would end having evicted nothing, yet report
// success. Without an arena the pressure purge fails and the run goes on to
// the disk-buffer purge, which frees the cache without pressing anyone.
#pragma once

#include "arena/lazy_free_tracking.h"

namespace platform {

enum class LazyFreeSupport {
    lazy,       // the page stays resident with its contents until reclaim needs it
    refused,    // madvise refused MADV_FREE
    immediate,  // the page was freed at once (it reads as zero again)
    unseen,     // lazy, but the kernel will not say which pages are resident (mincore refused)
};

// Writes one page of a mapping of its own, advises it, reads it back. A page
// the kernel's reclaim took in between reads as zero too, so a page found
// freed is tried again before the answer is "immediate". A lazy page is then
// asked for its residency: refused, the answer is "unseen".
LazyFreeSupport probeLazyFree(LazyFreeAdvice advise = adviseLazyFree, ResidencyQuery residency = kernelResidency);

// The arena makes itself only where this is lazy.
using LazyFreeProbe = LazyFreeSupport (*)();
LazyFreeSupport arenaLazyFreeSupport();

// Puts another probe in the arena's place for the life of the scope (tests).
class ScopedLazyFreeProbe {
public:
    explicit ScopedLazyFreeProbe(LazyFreeProbe probe) noexcept;
    ~ScopedLazyFreeProbe();
    ScopedLazyFreeProbe(const ScopedLazyFreeProbe&) = delete;
    ScopedLazyFreeProbe& operator=(const ScopedLazyFreeProbe&) = delete;

private:
    LazyFreeProbe previous_;
};

}  // namespace platform
