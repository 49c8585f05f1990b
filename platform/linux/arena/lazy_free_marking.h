// What the arena advises lazily freeable (MADV_FREE) when a caller says it has
// written its block up to some point: the stretch just finished, and the one
// before it once more.
//
// A caller writes its block from its start onwards in stretches and says so
// at the end of each (malloc_zone_written), on its own thread, so that what
// the kernel cannot take back is the stretch each caller is writing: that
// bound holds however many processors write and however late any other
// thread runs, stopped or throttled process included.
//
// The stretch before is advised again because the kernel skips a page it has
// not yet put on its reclaim lists: each CPU gathers up to 31 freshly faulted
// small pages before it lists them, and a caller that moved to another CPU
// may leave some of its last pages gathered there. A whole stretch later they
// have been listed. Advising a page that is lazily freeable already changes
// nothing and flushes no TLB entry.
#pragma once

#include <cstddef>

namespace platform {

struct LazyFreeRange {
    std::size_t fromBytes = 0;  // offsets from the block's start; from is a multiple of the stretch
    std::size_t toBytes = 0;    // writtenBytes rounded up to whole pages
    // The bytes this call makes lazily freeable for the first time: the
    // stretch just finished. Counted once per stretch, so the arena's sum is
    // what its callers have written.
    std::size_t newBytes = 0;
};

// stretchBytes and pageBytes are powers of two, stretchBytes >= pageBytes.
LazyFreeRange adviceAfterWriting(std::size_t writtenBytes, std::size_t stretchBytes, std::size_t pageBytes);

}  // namespace platform
