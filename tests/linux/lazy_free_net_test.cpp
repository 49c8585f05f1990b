// The lazily freeable net against the real kernel, with several workers
// writing neighbouring blocks at once, as the pressure purge's do, on one
// processor, on two and on all of them: while the workers are stopped half-way
// (as a stopped or throttled purge is), what the kernel cannot take back is
// at most the stretch each is writing, at once and without any other thread's
// help; once they have finished, every page they wrote is lazily freeable
// (LazyFree in smaps), whatever their neighbours' huge pages do; and the
// blocks cost no more memory than their workers touched, however their shares
// fall against the 2 MiB boundaries. Runs in a child inside a memory cgroup
// of its own.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <latch>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "fixture_files.h"
#include "memory/touch_cost.h"
#include "memory_cgroup.h"
#include "platform.h"
#include "skip.h"

namespace {

using namespace linux_test;
using platform::malloc_create_zone;
using platform::malloc_zone_calloc;
using platform::ZoneHandle;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kStretch = 2 * kMiB;
// What the arena takes for itself beside its blocks: its guard's stack, its
// bookkeeping, the blocks' page tables; and each worker thread of the test's
// own: its stack and the kernel's memory for it (15 workers took 1.3 to
// 1.8 MiB beyond the blocks with 1 MiB for the arena).
constexpr std::uint64_t kArenaOwnBytes = kMiB;
constexpr std::uint64_t kPerWorkerThreadBytes = 128 * kKiB;
// Under a sanitizer the group's peak also holds the runtime's own memory for
// every thread (allocator regions and shadow, faulted in huge pages where the
// machine gives them): 20 to 30 MiB beyond the blocks' cost in 4 of 20 runs
// under AddressSanitizer. The peak is checked in the plain builds only; the
// blocks' own residency is checked in every build.
constexpr bool kPeakTellsTheBlocksApart =
    platform::memory::kTouchCostEighths == platform::memory::kPlainTouchCostEighths;

// Each processor gathers up to 31 freshly faulted pages before it puts them on
// the kernel's reclaim lists, and up to 31 freshly advised ones before it
// moves them to the lazily freeable list; until then the advice cannot reach
// them and smaps counts them as firmly held. A processor that stops faulting
// (another process keeps it busy) may hold its last gathered pages for as long
// as the test waits, whatever the arena does, so that much may stay firm: a
// few hundred KiB at most, against the MiBs a hole at a block boundary holds.
constexpr std::uint64_t kGatheredPagesPerProcessor = 2 * 31;

// Keeps the child on at most `most` processors (0: all it may use): the pages
// the processors may hold back stay a known figure.
unsigned keepToProcessors(unsigned most) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 0;
    }
    if (most == 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    cpu_set_t kept;
    CPU_ZERO(&kept);
    unsigned count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < most; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            ++count;
        }
    }
    return sched_setaffinity(0, sizeof kept, &kept) == 0 ? count : 0;
}

struct AddressRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// What the kernel holds of the blocks, summed over every mapping that holds
// part of one (the arena's own mappings: nothing else lives in them).
struct BlockResidency {
    std::uint64_t residentBytes = 0;
    std::uint64_t lazyFreeBytes = 0;

    // Resident and not lazily freeable: what the kernel cannot take back.
    // (A lazily freeable page the kernel has already taken is neither.)
    std::uint64_t firmBytes() const { return residentBytes - std::min(residentBytes, lazyFreeBytes); }
};

BlockResidency residencyOf(const std::vector<AddressRange>& blocks) {
    BlockResidency residency;
    std::ifstream smaps("/proc/self/smaps");
    bool counting = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) {
            continue;
        }
        if (first.back() != ':') {  // a mapping's header: "start-end perms ..."
            const std::size_t dash = first.find('-');
            const std::uintptr_t start = std::stoull(first.substr(0, dash), nullptr, 16);
            const std::uintptr_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
            counting = std::any_of(blocks.begin(), blocks.end(),
                                   [&](const AddressRange& block) { return block.start < end && start < block.end; });
            continue;
        }
        std::uint64_t kib = 0;
        if (counting && fields >> kib) {
            if (first == "Rss:") {
                residency.residentBytes += kib * kKiB;
            } else if (first == "LazyFree:") {
                residency.lazyFreeBytes += kib * kKiB;
            }
        }
    }
    return residency;
}

// The pressure purge's write pattern, one byte per page in ascending order,
// over pages [from, to) of the block, saying so at the end of every stretch
// and at the block's end, as the purge's workers do.
void writeLikeAPurgeWorker(platform::malloc_zone_t* zone, unsigned char* block, std::size_t from, std::size_t to,
                           std::size_t pageCount) {
    const std::size_t stretchPages = platform::malloc_zone_stretch_bytes(zone) / kPage;
    for (std::size_t i = from; i < to; ++i) {
        block[i * kPage] = static_cast<unsigned char>(i);
        if ((i + 1) % stretchPages == 0 || i + 1 == pageCount) {
            platform::malloc_zone_written(zone, block, (i + 1) * kPage);
        }
    }
}

struct NetCase {
    std::string name;
    unsigned workers;        // 0: one per processor
    std::size_t shareBytes;  // a multiple of the page, as the purge's shares are
    unsigned processors;     // 0: all the test may use
};

void PrintTo(const NetCase& netCase, std::ostream* out) {
    *out << netCase.name;
}

class LazyFreeNet : public ::testing::TestWithParam<NetCase> {};

// Every block of one arena, from one worker per block, written at once to
// half-way, where all of them wait while the kernel's accounts are read; then
// to their ends, and the accounts are read again.
TEST_P(LazyFreeNet, HoldsAStretchPerWorkerAtMostAndMarksEveryPageWritten) {
    const NetCase& c = GetParam();
    MEMORY_CGROUP_OR_SKIP(group, 512 * kMiB);
    const auto outcome = test_support::runInCgroup(*group, [&c, &group]() -> std::string {
        const unsigned processors = keepToProcessors(c.processors);
        if (processors == 0) {
            return "could not keep the child to its processors";
        }
        const unsigned workerCount = c.workers == 0 ? processors : c.workers;  // 0: one per processor
        const std::uint64_t heldBackBytes = processors * kGatheredPagesPerProcessor * kPage;
        // One worker per processor shares at most 192 MiB, so that 256 of them fit the group too.
        const std::size_t shareBytes =
            c.workers != 0 ? c.shareBytes : std::min(c.shareBytes, 192 * kMiB / workerCount / kPage * kPage);
        const std::size_t pageCount = shareBytes / kPage;
        // Half-way, and inside a stretch: the stretch being written is firm.
        const std::size_t stopPage = pageCount / 2 + 1;
        const std::uint64_t touchedBytes = std::uint64_t{workerCount} * shareBytes;
        // The workers' stacks are mapped before the arena: a stack mapped
        // right beside a block could merge with its mapping and its pages
        // would count in the block's figures.
        ZoneHandle zone;
        std::vector<unsigned char*> blocks(workerCount, nullptr);
        std::latch zoneMade(1);
        std::latch allHandedOut(workerCount);
        std::latch allStopped(workerCount + 1);
        std::latch goOn(1);
        std::vector<std::thread> workers;
        for (unsigned n = 0; n < workerCount; ++n) {
            workers.emplace_back([&, n] {
                zoneMade.wait();
                if (zone) {
                    blocks[n] = static_cast<unsigned char*>(malloc_zone_calloc(zone.get(), pageCount, kPage));
                }
                allHandedOut.arrive_and_wait();  // so that every neighbour is writing while this one is
                if (blocks[n] != nullptr) {
                    writeLikeAPurgeWorker(zone.get(), blocks[n], 0, stopPage, pageCount);
                }
                allStopped.count_down();
                goOn.wait();
                if (blocks[n] != nullptr) {
                    writeLikeAPurgeWorker(zone.get(), blocks[n], stopPage, pageCount, pageCount);
                }
            });
        }
        const std::uint64_t usageBefore = group->usageBytes().value_or(0);
        const bool peakReset = group->resetPeakUsage();
        zone.reset(malloc_create_zone(touchedBytes, 0));
        zoneMade.count_down();
        allStopped.arrive_and_wait();
        std::vector<AddressRange> ranges;
        for (unsigned char* block : blocks) {
            const auto start = reinterpret_cast<std::uintptr_t>(block);
            ranges.push_back(AddressRange{start, start + shareBytes});
        }
        // Read at once: the net must not wait for anybody.
        const BlockResidency stopped = residencyOf(ranges);
        goOn.count_down();
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (!zone) {
            return "no arena";
        }
        if (std::find(blocks.begin(), blocks.end(), nullptr) != blocks.end()) {
            return "a block was refused although the arena was made for all of them";
        }
        const std::size_t stretchBytes = platform::malloc_zone_stretch_bytes(zone.get());
        const BlockResidency residency = residencyOf(ranges);

        std::ostringstream problems;
        const std::uint64_t firmWhileStoppedBytes = std::uint64_t{workerCount} * stretchBytes + heldBackBytes;
        if (stopped.firmBytes() > firmWhileStoppedBytes) {
            problems << "with the workers stopped half-way, " << stopped.firmBytes() / kKiB
                     << " KiB stay firmly held, more than a stretch of " << stretchBytes / kKiB
                     << " KiB per worker and " << heldBackBytes / kKiB << " KiB the processors may hold back; ";
        }
        if (residency.firmBytes() > heldBackBytes) {
            problems << residency.firmBytes() / kKiB << " KiB of the " << touchedBytes / kKiB
                     << " KiB the workers moved past stay firmly held (the processors may hold back "
                     << heldBackBytes / kKiB << " KiB); ";
        }
        if (residency.residentBytes > touchedBytes) {
            problems << "the blocks hold " << residency.residentBytes / kKiB << " KiB, more than the "
                     << touchedBytes / kKiB << " KiB their workers touched; ";
        }
        // A huge page over the end of a block would have cost the rest of its
        // stretch for a moment at least (until the kernel split it again).
        const std::uint64_t mostGrowthBytes = touchedBytes + kArenaOwnBytes + workerCount * kPerWorkerThreadBytes;
        const auto peakBytes = group->peakUsageBytes();
        if (kPeakTellsTheBlocksApart && peakReset && peakBytes && *peakBytes > usageBefore + mostGrowthBytes) {
            problems << "the group's usage grew by " << (*peakBytes - usageBefore) / kKiB << " KiB at its peak, for "
                     << touchedBytes / kKiB << " KiB touched; ";
        }
        return problems.str();
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arena, LazyFreeNet,
                         ::testing::Values(NetCase{"SharesOfWholeHugePages", 4, 24 * kMiB, 2},
                                           NetCase{"OneProcessor", 4, 24 * kMiB, 1},
                                           NetCase{"AllProcessorsOneWorkerEach", 0, 8 * kMiB, 0},
                                           // Every boundary between two blocks inside a huge page.
                                           NetCase{"SharesBetweenHugePageBoundaries", 4, 25 * kMiB + 768 * kKiB, 2},
                                           NetCase{"EightSharesBetweenHugePageBoundaries", 8, 10 * kMiB + 12 * kKiB, 2},
                                           // Shares smaller than one huge page: two or three blocks to a huge page.
                                           NetCase{"SharesSmallerThanAHugePage", 4, kMiB + 512 * kKiB, 2}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
