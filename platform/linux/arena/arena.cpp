// The allocation arena ("zone"): private anonymous memory that several threads
// take zero-filled blocks from, given back to the kernel in one step.
//
// Fresh anonymous pages are zero-filled by the kernel on first touch, and no
// block is ever reused, so the arena never writes a byte itself: a block costs
// physical memory only when its caller touches it.
//
// Touched pages do not stay firmly held: each caller marks the stretches it
// has written lazily freeable (MADV_FREE) right behind itself
// (malloc_zone_written, lazy_free_marking.h). The kernel then keeps them
// charged to the process, so they go on pushing older caches out, but it moves
// them to the inactive file list (the lazyfree pages), from where reclaim
// drops them without swap when someone else needs the memory, instead of
// OOM-killing anybody; a dropped page reads as zero again. Where the kernel
// cannot free pages lazily, no arena is made (lazy_free_probe.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "arena/arena_budget.h"
#include "arena/arena_guard.h"
#include "arena/lazy_free_probe.h"
#include "arena/lazy_free_marking.h"
#include "memory/memory_state.h"
#include "memory/memory_watch.h"
#include "arena/oom_victim.h"
#include "arena/page_sizes.h"
#include "arena/taken_back.h"
#include "arena/purge_lock.h"
#include "platform.h"

namespace platform {

namespace {
constexpr std::size_t kSmallBlockAlignment = 16;

// How the arena's pages are backed: the one place that decides it.
// Transparent huge pages: the kernel supplies 2 MiB per fault instead of
// 4 KiB, so the workers take 512 times fewer faults while touching the whole
// demand. With THP in "madvise" mode (as many distributions ship it) the arena must ask;
// in "always" mode asking changes nothing, in "never" mode it is ignored.
constexpr bool kArenaAsksForHugePages = true;

// Until the host runs short of free memory (arena_guard.h): a huge page
// then costs the faulting worker a compaction, a small page only reclaim.
void adviseArenaPages(void* start, std::size_t bytes, bool hugePages) {
    if constexpr (kArenaAsksForHugePages) {
        // Advice only: a refusal costs speed, never memory.
        (void)::madvise(start, bytes, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
}

std::optional<std::size_t> roundUp(std::size_t value, std::size_t multiple) {
    std::size_t padded = 0;
    if (__builtin_add_overflow(value, multiple - 1, &padded)) {
        return std::nullopt;
    }
    return padded / multiple * multiple;
}

void* mapAnonymous(std::size_t bytes) {
    void* start = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return start == MAP_FAILED ? nullptr : start;
}

// One mapping of `bytes` starting on a 2 MiB boundary, so that every whole
// 2 MiB of it can be one huge page; the advice as the arena's pages take it now.
std::byte* mapHugeAligned(std::size_t bytes, bool hugePages) {
    std::size_t paddedBytes = 0;
    if (__builtin_add_overflow(bytes, kHugePageBytes, &paddedBytes)) {
        return nullptr;
    }
    auto* raw = static_cast<std::byte*>(mapAnonymous(paddedBytes));
    if (raw == nullptr) {
        return nullptr;
    }
    const auto rawAddress = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t headBytes = (kHugePageBytes - rawAddress % kHugePageBytes) % kHugePageBytes;
    std::byte* aligned = raw + headBytes;
    if (headBytes > 0) {
        ::munmap(raw, headBytes);
    }
    const std::size_t tailBytes = paddedBytes - headBytes - bytes;
    if (tailBytes > 0) {
        ::munmap(aligned + bytes, tailBytes);
    }
    adviseArenaPages(aligned, bytes, hugePages);
    return aligned;
}

// The last 2 MiB stretch of a block that starts on a 2 MiB boundary is
// faulted in small pages, in any THP mode: a huge page there would back the
// rest of a partial stretch beyond the block too, memory nobody asked for,
// which the budget never counted. The rest of a partial stretch lies in
// another mapping then (or is not mapped at all), which rules out a huge page
// across it too. False where that cannot be made sure.
bool keepLastStretchSmall(std::byte* block, std::size_t pageRoundedBytes) {
    const std::size_t lastStretchBytes = (pageRoundedBytes - 1) % kHugePageBytes + 1;
    if (::madvise(block + pageRoundedBytes - lastStretchBytes, lastStretchBytes, MADV_NOHUGEPAGE) == 0) {
        return true;
    }
    return errno == EINVAL;  // a kernel without transparent huge pages: every page is small
}

struct MemoryNow {
    std::uint64_t safeBytes;
    std::uint64_t processAnonBytes;
};

// What the arena may still take now, and what the process holds: the two
// together tell the arena's own consumption apart from everybody else's.
// Read through the arena's watch: a few counters, not the layout again.
std::optional<MemoryNow> readMemoryNow(const memory::MemoryWatch& watch) {
    const memory::MemoryReading reading = watch.read();
    if (reading.error != 0) {
        return std::nullopt;
    }
    const auto anonBytes = watch.processAnonBytes();
    if (!anonBytes) {
        return std::nullopt;
    }
    return MemoryNow{memory::safeArenaBytes(reading.state), *anonBytes};
}

struct Mapping {
    void* start;
    std::size_t bytes;
};

// A block of whole pages as handed out, so that its caller's last word can be
// told from the others without the lock.
struct BlockRecord {
    std::byte* start = nullptr;
    std::size_t bytes = 0;                // page-rounded
    std::uint64_t giveBacksAtHandOut = 0;  // the zone's give-backs so far
};
}  // namespace

struct malloc_zone_t {
    std::mutex mutex;
    std::size_t pageBytes = 0;
    std::byte* reservation = nullptr;
    std::size_t reservationBytes = 0;
    std::size_t reservationUsedBytes = 0;
    std::vector<Mapping> ownMappings;  // blocks that did not fit the reservation
    // What a caller writes between two calls of malloc_zone_written.
    std::size_t stretchBytes = kHugePageBytes;
    // What the callers have made lazily freeable since the last give-back: at
    // most what the kernel still holds of it (it may have reclaimed some
    // meanwhile). Added to without the lock; a stretch counted while the
    // give-back passes errs high, which makes the budget err low.
    std::atomic<std::uint64_t> lazilyFreedBytes{0};
    // Give-backs so far: a block that lived through one is never asked for
    // again (its pages went back on purpose).
    std::atomic<std::uint64_t> giveBacks{0};
    // The first blocks of whole pages (one per processor and a few more),
    // written under the lock, read without it up to blockRecordCount.
    std::unique_ptr<BlockRecord[]> blockRecords;
    std::size_t blockRecordCapacity = 0;
    std::atomic<std::size_t> blockRecordCount{0};
    // Blocks whose callers have said they finished them.
    std::atomic<std::size_t> finishedBlocks{0};

    // The memory the blocks may cost, read once at creation.
    std::uint64_t budgetBytes = 0;
    // What every block handed out costs once touched: its size rounded up to
    // whole pages (the most it can make resident with 4 KiB pages), times the
    // build's touch cost (touch_cost.h).
    std::uint64_t handedOutCostBytes = 0;
    // The process's anonymous resident memory at creation.
    std::uint64_t processAnonBytesAtStart = 0;
    // The memory that limits the process, discovered at creation; every
    // reading after goes through its open files.
    std::unique_ptr<memory::MemoryWatch> memoryWatch;

    // Set once the host is short of free memory: untouched pages come small.
    bool smallPagesOnly = false;

    OomVictimScope oomVictim;
    // Released with the zone, after malloc_destroy_zone has unmapped every block.
    std::optional<PurgeLock> purgeLock;
    // Stopped by malloc_destroy_zone before anything is unmapped.
    std::optional<ArenaGuard> guard;
};

namespace {
// A block refused for want of room is asked for again, for a while. While
// the kernel reclaims for many faulting threads, memory it is freeing is
// neither on its lists nor free yet, and /proc/meminfo misses it for tens of
// milliseconds (docs/history.md has what was seen on NUMA). A refused block
// is a whole worker's share of the demand left unasked. Memory that another
// program took stays gone, and the block is refused when the wait ends.
//
// A reading that fails is asked for again the same way: it says nothing about
// memory (a process short of descriptors reads by path, and the guard's
// reading may hold the last one for a moment). No block is handed out
// without a reading that succeeded.
constexpr std::chrono::milliseconds kRoomComingBackWait{200};
constexpr std::chrono::milliseconds kRoomRecheckPause{2};

// Calls act(start, bytes) on every mapping of the blocks: the reservation and
// the blocks that did not fit it.
template <typename Act>
void forEachMapping(const malloc_zone_t& zone, Act act) {
    act(static_cast<void*>(zone.reservation), zone.reservationBytes);
    for (const Mapping& mapping : zone.ownMappings) {
        act(mapping.start, mapping.bytes);
    }
}

// The memory the arena's blocks may cost in all after this block (arena_budget.h).
std::uint64_t allowedBytes(const malloc_zone_t& zone, const MemoryNow& now) {
    return allowedArenaBytes(ArenaBudgetStart{zone.budgetBytes, zone.processAnonBytesAtStart},
                             ArenaBudgetReading{now.safeBytes, now.processAnonBytes},
                             zone.lazilyFreedBytes.load(std::memory_order_relaxed));
}

// Whether the blocks handed out, and extraCostBytes more, fit what a reading
// taken now allows; false where the reading fails. The caller holds the lock.
bool blocksFitNow(const malloc_zone_t& zone, std::uint64_t extraCostBytes) {
    const auto now = readMemoryNow(*zone.memoryWatch);
    return now && zone.handedOutCostBytes + extraCostBytes <= allowedBytes(zone, *now);
}

// The guard's answer to an emergency: every page the blocks hold goes back to
// the kernel at once and reads as zero again. The blocks stay valid, and the
// purge's workers, which only write, go on without noticing; their pressure
// starts again from nothing, within what the guard allows.
void giveBackPages(void* arena) {
    auto& zone = *static_cast<malloc_zone_t*>(arena);
    const std::lock_guard lock(zone.mutex);
    forEachMapping(zone, [](void* start, std::size_t bytes) { (void)::madvise(start, bytes, MADV_DONTNEED); });
    zone.lazilyFreedBytes.store(0, std::memory_order_relaxed);
    zone.giveBacks.fetch_add(1, std::memory_order_release);
}

// Pages already faulted keep their size; only the faults to come change.
void useSmallPages(void* arena) {
    auto& zone = *static_cast<malloc_zone_t*>(arena);
    const std::lock_guard lock(zone.mutex);
    zone.smallPagesOnly = true;
    forEachMapping(zone, [](void* start, std::size_t bytes) { adviseArenaPages(start, bytes, false); });
}

// The guard measures what the process lives in now, the same way the budget was.
memory::MemoryReading readMemoryForGuard(void* arena) {
    return static_cast<malloc_zone_t*>(arena)->memoryWatch->read();
}

// Keeps an own mapping of the zone's, so that the give-back, the small-pages
// advice and destroy reach it; unmaps it when there is no memory to keep it.
bool keepOwnMapping(malloc_zone_t& zone, void* start, std::size_t bytes) {
    try {
        zone.ownMappings.push_back(Mapping{start, bytes});
    } catch (...) {
        ::munmap(start, bytes);
        return false;
    }
    return true;
}

// A block smaller than a page (never the purge's): packed beside the others.
void* carveSmallBlock(malloc_zone_t& zone, std::size_t bytes, std::size_t pageRoundedBytes) {
    const std::size_t offset =
        (zone.reservationUsedBytes + kSmallBlockAlignment - 1) / kSmallBlockAlignment * kSmallBlockAlignment;
    if (offset <= zone.reservationBytes && bytes <= zone.reservationBytes - offset) {
        zone.reservationUsedBytes = offset + bytes;
        return zone.reservation + offset;
    }
    void* start = mapAnonymous(pageRoundedBytes);
    if (start == nullptr || !keepOwnMapping(zone, start, pageRoundedBytes)) {
        return nullptr;
    }
    return start;
}

// A block of whole pages starts a 2 MiB stretch and holds every page it
// touches alone: no huge page is shared by two blocks, so a caller's first
// touch never makes pages of its neighbour's block resident, which the
// neighbour's tracking would take for its caller's progress. The alignment
// costs address space, not memory: the rest of the last stretch is never
// backed (keepLastStretchSmall).
void* carvePageBlock(malloc_zone_t& zone, std::size_t pageRoundedBytes) {
    const std::size_t offset = (zone.reservationUsedBytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    std::byte* block = nullptr;
    bool ownMapping = false;
    if (offset <= zone.reservationBytes && pageRoundedBytes <= zone.reservationBytes - offset) {
        zone.reservationUsedBytes = offset + pageRoundedBytes;
        block = zone.reservation + offset;
    } else {
        block = mapHugeAligned(pageRoundedBytes, !zone.smallPagesOnly);
        if (block == nullptr) {
            return nullptr;
        }
        ownMapping = true;
    }
    if (!keepLastStretchSmall(block, pageRoundedBytes)) {
        if (ownMapping) {
            ::munmap(block, pageRoundedBytes);
        }
        return nullptr;  // a refused block costs some of the demand, never memory beyond it
    }
    if (ownMapping && !keepOwnMapping(zone, block, pageRoundedBytes)) {
        return nullptr;
    }
    return block;
}

// Blocks of whole pages are written in stretches and marked by their callers;
// a smaller one (never the purge's) stays firmly held.
void* handOut(malloc_zone_t& zone, std::size_t bytes, std::size_t pageRoundedBytes) {
    if (bytes < zone.pageBytes) {
        return carveSmallBlock(zone, bytes, pageRoundedBytes);
    }
    auto* block = static_cast<std::byte*>(carvePageBlock(zone, pageRoundedBytes));
    const std::size_t count = zone.blockRecordCount.load(std::memory_order_relaxed);
    if (block != nullptr && count < zone.blockRecordCapacity) {
        zone.blockRecords[count] = BlockRecord{block, pageRoundedBytes, zone.giveBacks.load(std::memory_order_acquire)};
        zone.blockRecordCount.store(count + 1, std::memory_order_release);
    }
    return block;
}

const BlockRecord* recordOf(const malloc_zone_t& zone, const std::byte* block) {
    const std::size_t count = zone.blockRecordCount.load(std::memory_order_acquire);
    for (std::size_t n = 0; n < count; ++n) {
        if (zone.blockRecords[n].start == block) {
            return &zone.blockRecords[n];
        }
    }
    return nullptr;
}

constexpr TakenBackKernel kTakenBackKernel{kernelResidency, populateForWriting, adviseLazyFree};

// Whether the blocks handed out still fit what is safe now, read as a block's
// hand-out reads it: where another process took the room meanwhile, the
// kernel took the arena's pages back for it, and asking for them again would
// only press on that process.
bool roomForItsBlocks(malloc_zone_t& zone) {
    const std::lock_guard lock(zone.mutex);
    return blocksFitNow(zone, 0);
}

// The caller has finished its block: what the kernel took back of it in place
// of other groups' cache is asked for again (taken_back.h), on the caller's
// own thread, within the budget the block was handed out under, and only
// while no give-back has come.
void askAgainWhenFinished(malloc_zone_t& zone, std::byte* block, std::size_t writtenBytes) {
    const BlockRecord* record = recordOf(zone, block);
    if (record == nullptr || writtenBytes < record->bytes) {
        return;
    }
    zone.finishedBlocks.fetch_add(1, std::memory_order_acq_rel);
    int rounds = 0;
    int idleLooks = 0;
    while (rounds < kMostAskingRounds && idleLooks < kMostIdleLooks) {
        if (zone.giveBacks.load(std::memory_order_acquire) != record->giveBacksAtHandOut || !roomForItsBlocks(zone)) {
            return;
        }
        const std::size_t askedBytes =
            askAgainForTakenPages(block, record->bytes, zone.stretchBytes, zone.pageBytes, kTakenBackKernel);
        // The other callers' faults go on taking from this block until they
        // have finished too.
        const bool othersFinished =
            zone.finishedBlocks.load(std::memory_order_acquire) >= zone.blockRecordCount.load(std::memory_order_acquire);
        if (askedBytes < record->bytes / kTakenBackShareToGoOn) {
            if (othersFinished) {
                return;
            }
            ++idleLooks;
            std::this_thread::sleep_for(kIdleLookPause);
            continue;
        }
        ++rounds;
    }
}

// Whether [block, block + bytes) lies within one mapping of the arena's, so
// that a caller's word can never make memory outside it lazily freeable. The
// reservation holds every block of a purge (its start size is the demand) and
// never changes: that check takes no lock.
bool withinArena(malloc_zone_t& zone, const std::byte* block, std::size_t bytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto within = [&](const void* start, std::size_t mappingBytes) {
        const auto first = reinterpret_cast<std::uintptr_t>(start);
        return address >= first && bytes <= mappingBytes && address - first <= mappingBytes - bytes;
    };
    if (within(zone.reservation, zone.reservationBytes)) {
        return true;
    }
    const std::lock_guard lock(zone.mutex);
    return std::any_of(zone.ownMappings.begin(), zone.ownMappings.end(),
                       [&](const Mapping& mapping) { return within(mapping.start, mapping.bytes); });
}
}  // namespace

malloc_zone_t* malloc_create_zone(vm_size_t startSize, unsigned flags) {
    if (flags != 0 || startSize > SIZE_MAX) {
        return nullptr;
    }
    const std::size_t pageBytes = systemPageBytes();
    const auto reservationBytes = roundUp(std::max<std::size_t>(static_cast<std::size_t>(startSize), 1), kHugePageBytes);
    if (!reservationBytes) {
        return nullptr;
    }
    if (arenaLazyFreeSupport() != LazyFreeSupport::lazy) {
        return nullptr;  // the policy and its reasons: lazy_free_probe.h
    }
    // Taken before the reading, which another process's purge would make stale.
    PurgeLock purgeLock;
    if (!purgeLock.held()) {
        return nullptr;
    }
    memory::WatchOpening opening = memory::MemoryWatch::open(memory::MemoryRoots{}, pageBytes);
    if (opening.error != 0) {
        return nullptr;
    }
    const auto now = readMemoryNow(*opening.watch);
    if (!now || now->safeBytes == 0) {
        return nullptr;
    }
    std::byte* reservation = mapHugeAligned(*reservationBytes, true);
    if (reservation == nullptr) {
        return nullptr;
    }
    auto* zone = new (std::nothrow) malloc_zone_t;
    if (zone == nullptr) {
        ::munmap(reservation, *reservationBytes);
        return nullptr;
    }
    zone->pageBytes = pageBytes;
    zone->reservation = reservation;
    zone->reservationBytes = *reservationBytes;
    const std::uint64_t processors = processorCount();
    zone->blockRecordCapacity = static_cast<std::size_t>(std::min<std::uint64_t>(processors, 4096)) + 16;
    zone->blockRecords.reset(new (std::nothrow) BlockRecord[zone->blockRecordCapacity]);
    if (!zone->blockRecords) {
        zone->blockRecordCapacity = 0;  // no block is asked for again: the rest works as before
    }
    zone->budgetBytes = now->safeBytes;
    zone->stretchBytes = firmStretchBytes(now->safeBytes, processors, pageBytes, kHugePageBytes);
    // A huge page would hold a whole 2 MiB firmly from its first write.
    zone->smallPagesOnly = zone->stretchBytes < kHugePageBytes;
    if (zone->smallPagesOnly) {
        adviseArenaPages(reservation, *reservationBytes, false);
    }
    zone->processAnonBytesAtStart = now->processAnonBytes;
    zone->memoryWatch = std::move(opening.watch);
    zone->purgeLock.emplace(std::move(purgeLock));
    zone->guard.emplace(ArenaCare{giveBackPages, readMemoryForGuard, useSmallPages}, zone, processors);
    if (!zone->guard->watching()) {
        malloc_destroy_zone(zone);  // an unguarded arena could cost another process its life
        return nullptr;
    }
    return zone;
}

void* malloc_zone_calloc(malloc_zone_t* zone, std::size_t numItems, std::size_t itemSize) {
    if (zone == nullptr) {
        return nullptr;
    }
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(numItems, itemSize, &bytes)) {
        return nullptr;
    }
    if (bytes == 0) {
        return zone->reservation;  // a valid address that needs no memory; nothing may be written there
    }
    const auto pageRoundedBytes = roundUp(bytes, zone->pageBytes);
    const auto costBytes =
        pageRoundedBytes ? memory::memoryCostOf(*pageRoundedBytes, memory::kTouchCostEighths) : std::nullopt;
    if (!costBytes) {
        return nullptr;
    }

    std::unique_lock lock(zone->mutex);
    const auto waitEnds = std::chrono::steady_clock::now() + kRoomComingBackWait;
    for (;;) {
        if (*costBytes > zone->budgetBytes - zone->handedOutCostBytes) {
            return nullptr;  // beyond the budget whatever memory does now: no need to read it
        }
        // Read afresh at every call: another process may have taken memory since
        // creation, and the arena must not promise what is gone.
        if (blocksFitNow(*zone, *costBytes)) {
            break;
        }
        if (std::chrono::steady_clock::now() >= waitEnds) {
            return nullptr;
        }
        // Unlocked: the guard may need to give the pages back meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(kRoomRecheckPause);
        lock.lock();
    }
    void* block = handOut(*zone, bytes, *pageRoundedBytes);
    if (block != nullptr) {
        zone->handedOutCostBytes += *costBytes;
    }
    return block;
}

std::size_t malloc_zone_stretch_bytes(const malloc_zone_t* zone) {
    return zone == nullptr ? kHugePageBytes : zone->stretchBytes;
}

void malloc_zone_written(malloc_zone_t* zone, void* block, std::size_t writtenBytes) {
    if (zone == nullptr || block == nullptr || writtenBytes == 0) {
        return;
    }
    auto* start = static_cast<std::byte*>(block);
    const LazyFreeRange range = adviceAfterWriting(writtenBytes, zone->stretchBytes, zone->pageBytes);
    if (reinterpret_cast<std::uintptr_t>(start) % zone->pageBytes != 0 || !withinArena(*zone, start, range.toBytes)) {
        return;  // not a block of whole pages of this arena's
    }
    // Advice only: refused, the pages stay firmly held, and the guard's give-back is the net.
    if (adviseLazyFree(start + range.fromBytes, range.toBytes - range.fromBytes) == 0) {
        zone->lazilyFreedBytes.fetch_add(range.newBytes, std::memory_order_relaxed);
    }
    askAgainWhenFinished(*zone, start, range.toBytes);
}

void malloc_destroy_zone(malloc_zone_t* zone) {
    if (zone == nullptr) {
        return;
    }
    zone->guard.reset();
    // munmap returns the pages to the kernel at once: RSS falls immediately.
    ::munmap(zone->reservation, zone->reservationBytes);
    for (const Mapping& mapping : zone->ownMappings) {
        ::munmap(mapping.start, mapping.bytes);
    }
    delete zone;  // ends the OOM-victim scope last
}

}  // namespace platform
