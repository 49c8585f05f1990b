// Whether this kernel frees pages lazily when asked (MADV_FREE), found on a
// page of the probe's own when an arena is made.
//
// The arena's first net is that the pages its callers have written are
// lazily freeable (lazy_free_marking.h): still charged, so they press the
// caches out, but reclaimed by the kernel itself when anyone needs memory,
// even while the purge is stopped or starved. Two kernels break it:
//   - before 4.5 there is no MADV_FREE: madvise refuses it (EINVAL);
//   - from 4.5 to 4.11, on a machine without swap, MADV_FREE frees the pages
//     at once, as MADV_DONTNEED does: the marking would discard what the
//     purge holds every millisecond, and the purge would press nothing.
// The policy where it is not lazy: no arena.
// The guard's give-back alone is no net for a purge that is stopped or starved at the edge (it cannot run
// then, and another process is OOM-killed instead); and where pages are
// freed at once a purge would end having evicted nothing, yet report
// success. Without an arena the pressure purge fails and the run goes on to
// the disk-buffer purge, which frees the cache without pressing anyone.
#pragma once

#include <cstddef>

namespace platform {

// Lets the kernel reclaim [start, start + bytes) lazily. 0, or -1 with errno set.
using LazyFreeAdvice = int (*)(void* start, std::size_t bytes);
int adviseLazyFree(void* start, std::size_t bytes);  // madvise(MADV_FREE)

enum class LazyFreeSupport {
    lazy,       // the page stays resident with its contents until reclaim needs it
    refused,    // madvise refused MADV_FREE
    immediate,  // the page was freed at once (it reads as zero again)
};

// Writes one page of a mapping of its own, advises it, reads it back. A page
// the kernel's reclaim took in between reads as zero too, so a page found
// freed is tried again before the answer is "immediate".
LazyFreeSupport probeLazyFree(LazyFreeAdvice advise = adviseLazyFree);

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
