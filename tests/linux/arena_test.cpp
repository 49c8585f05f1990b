// The arena against the real kernel: zeroed, disjoint blocks for two threads
// at once; refusals past its budget; everything back on destroy; the OOM
// preference while it lives. Tests that touch real memory run in a child
// inside a memory cgroup of their own.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "fixture_files.h"
#include "memory_cgroup.h"
#include "memory/memory_state.h"
#include "memory/state_reading.h"
#include "memory/touch_cost.h"
#include "platform.h"
#include "ramsweep.h"

namespace {

using namespace linux_test;
using platform::malloc_create_zone;
using platform::malloc_destroy_zone;
using platform::malloc_zone_calloc;
using platform::ZoneHandle;

constexpr std::size_t kPage = 4096;

std::uint64_t statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string name;
    while (in >> name) {
        std::uint64_t kib = 0;
        if (name == field && in >> kib) {
            return kib * kKiB;
        }
        std::getline(in, name);
    }
    return 0;
}

std::uint64_t memAvailableBytes() {
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t kib = 0;
    while (in >> name >> kib) {
        if (name == "MemAvailable:") {
            return kib * kKiB;
        }
        std::getline(in, name);
    }
    return 0;
}

std::string oomScoreAdj() {
    std::ifstream in("/proc/self/oom_score_adj");
    std::string value;
    in >> value;
    return value;
}

void setOomScoreAdj(const std::string& value) {
    std::ofstream out("/proc/self/oom_score_adj");
    out << value;
}

// As the purge's workers touch their blocks: one byte per page, in stretches,
// each one said to be written before the next begins.
void touchPages(platform::malloc_zone_t* zone, void* block, std::size_t bytes) {
    auto* bytesOf = static_cast<volatile unsigned char*>(block);
    const std::size_t stretchBytes = platform::malloc_zone_stretch_bytes(zone);
    for (std::size_t offset = 0; offset < bytes; offset += kPage) {
        bytesOf[offset] = 1;
        if ((offset + kPage) % stretchBytes == 0 || offset + kPage >= bytes) {
            platform::malloc_zone_written(zone, block, offset + kPage);
        }
    }
}

// Whether any page of the range is still mapped: mincore fails with ENOMEM on unmapped ranges.
bool anyPageMapped(void* start, std::size_t bytes) {
    std::vector<unsigned char> residency(1);
    for (std::size_t offset = 0; offset < bytes; offset += kPage) {
        if (::mincore(static_cast<char*>(start) + offset, kPage, residency.data()) == 0) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<test_support::MemoryCgroup> groupOrSkip(std::uint64_t limitBytes, std::string& whyNot) {
    return test_support::MemoryCgroup::create(limitBytes, whyNot);
}

TEST(Arena, HandsZeroedDisjointBlocksToTwoThreadsAtOnce) {
    // Sizes from a few bytes to blocks larger than the whole reservation,
    // which must get mappings of their own. About 20 MiB per thread.
    const std::size_t sizes[] = {1, 16, 100, kPage, kPage + 1, 65536, 1 << 20, 3 << 20, 24, 5000};
    struct Block {
        unsigned char* start;
        std::size_t bytes;
        unsigned char tag;
    };
    ZoneHandle zone(malloc_create_zone(4 << 20, 0));
    ASSERT_NE(zone, nullptr);

    std::latch start(2);
    std::vector<Block> blocks[2];
    std::string problems[2];
    auto worker = [&](int index) {
        const auto tag = static_cast<unsigned char>(0xA0 + index);
        start.arrive_and_wait();
        for (int round = 0; round < 4; ++round) {
            for (const std::size_t size : sizes) {
                auto* block = static_cast<unsigned char*>(malloc_zone_calloc(zone.get(), size, 1));
                if (block == nullptr) {
                    problems[index] += "null for " + std::to_string(size) + "; ";
                    continue;
                }
                if (std::any_of(block, block + size, [](unsigned char b) { return b != 0; })) {
                    problems[index] += "block of " + std::to_string(size) + " not zeroed; ";
                }
                std::memset(block, tag, size);
                blocks[index].push_back({block, size, tag});
            }
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    EXPECT_EQ(problems[0], "");
    EXPECT_EQ(problems[1], "");

    std::vector<Block> all = blocks[0];
    all.insert(all.end(), blocks[1].begin(), blocks[1].end());
    std::sort(all.begin(), all.end(), [](const Block& a, const Block& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LE(all[i - 1].start + all[i - 1].bytes, all[i].start) << "blocks overlap";
    }
    for (const Block& block : all) {
        EXPECT_TRUE(std::all_of(block.start, block.start + block.bytes, [&](unsigned char b) { return b == block.tag; }))
            << "a block was written by the other thread";
    }
}

TEST(Arena, SizesAndOverflow) {
    ZoneHandle zone(malloc_create_zone(2 << 20, 0));
    ASSERT_NE(zone, nullptr);
    EXPECT_NE(malloc_zone_calloc(zone.get(), 0, kPage), nullptr) << "no items still yield a valid block";
    EXPECT_NE(malloc_zone_calloc(zone.get(), 3, 0), nullptr) << "items of no size still yield a valid block";
    EXPECT_EQ(malloc_zone_calloc(zone.get(), SIZE_MAX / 2, 4), nullptr) << "the product overflows";
    EXPECT_EQ(malloc_zone_calloc(zone.get(), SIZE_MAX, SIZE_MAX), nullptr) << "the product overflows";
    EXPECT_EQ(malloc_zone_calloc(nullptr, 1, 1), nullptr);
    EXPECT_EQ(malloc_create_zone(1 << 20, 1), nullptr) << "flags must be 0";
    malloc_destroy_zone(nullptr);
}

// Waits for a forked child that reports by its exit status; codes says what
// each status other than 0 means.
void expectExitsZero(pid_t child, const char* codes) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << codes;
}

TEST(Arena, RefusesWhenThereIsNoAddressSpace) {
    // In a child, whose address-space limit ends 256 MiB above what it maps
    // already (as under "ulimit -v"). Nothing is touched.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlim_t limitBytes = statusBytes("VmSize:") + 256 * kMiB;
        const struct rlimit limit {limitBytes, limitBytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(10);
        }
        if (malloc_create_zone(std::uint64_t{1} << 30, 0) != nullptr) {
            ::_exit(11);  // a 1 GiB reservation cannot fit
        }
        platform::malloc_zone_t* zone = malloc_create_zone(16 * kMiB, 0);
        if (zone == nullptr) {
            ::_exit(12);  // a small one can
        }
        if (malloc_zone_calloc(zone, 512 * kMiB / kPage, kPage) != nullptr) {
            ::_exit(13);  // a block that needs a mapping of its own beyond the limit
        }
        malloc_destroy_zone(zone);
        ::_exit(0);
    }
    expectExitsZero(child, "10: setrlimit failed; 11: reservation past the limit; 12: small arena refused; 13: block "
                           "past the limit");
}

// Takes every descriptor left under the process's limit; they are closed
// again with the object.
class AllDescriptorsTaken {
public:
    AllDescriptorsTaken() {
        for (int fd = ::dup(STDIN_FILENO); fd >= 0; fd = ::dup(STDIN_FILENO)) {
            taken_.push_back(fd);
        }
    }
    ~AllDescriptorsTaken() { release(); }
    void release() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        taken_.clear();
    }
    bool any() const { return !taken_.empty(); }

private:
    std::vector<int> taken_;
};

TEST(Arena, AsksAgainWhenAReadingFailsForWantOfADescriptorAndNeverHandsOutUnread) {
    if (platform::memory::kTouchCostEighths != platform::memory::kPlainTouchCostEighths) {
        GTEST_SKIP() << "a sanitizer's runtime opens descriptors of its own to check a pointer, and reports a "
                        "false fault when none is left";
    }
    // In a child whose descriptor limit leaves too few to keep the watch's
    // files open, so that every reading opens its files by path.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int firstFree = ::dup(STDIN_FILENO);
        ::close(firstFree);
        const struct rlimit limit {static_cast<rlim_t>(firstFree) + 3, static_cast<rlim_t>(firstFree) + 3};
        if (firstFree < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ::_exit(10);
        }
        platform::malloc_zone_t* zone = malloc_create_zone(16 * kMiB, 0);
        if (zone == nullptr) {
            ::_exit(11);
        }
        {
            // Another thread holds the last descriptors for a moment, as the
            // guard's reading does.
            AllDescriptorsTaken taken;
            if (!taken.any()) {
                ::_exit(12);
            }
            std::thread releaser([&taken] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                taken.release();
            });
            void* block = malloc_zone_calloc(zone, 1, kPage);
            releaser.join();
            if (block == nullptr) {
                ::_exit(13);
            }
        }
        {
            AllDescriptorsTaken taken;  // for good: nothing can be read
            if (malloc_zone_calloc(zone, 1, kPage) != nullptr) {
                ::_exit(14);
            }
        }
        malloc_destroy_zone(zone);
        ::_exit(0);
    }
    expectExitsZero(child, "10: setrlimit failed; 11: arena refused; 12: no descriptor left to take; 13: a block "
                           "refused for a reading that failed a moment; 14: a block handed out with nothing read");
}

TEST(Arena, RefusesBlocksPastItsBudgetCountingThoseHandedOut) {
    // Nothing here is touched: the blocks are address space only.
    PhysMemoryInfo info{};
    ASSERT_EQ(GetPhysMemoryInfo(&info), 0);
    const std::uint64_t largestDemand = info.freeBytes + info.inactiveBytes;
    ASSERT_GT(largestDemand, 0u);

    ZoneHandle zone(malloc_create_zone(largestDemand, 0));
    ASSERT_NE(zone, nullptr);
    EXPECT_NE(malloc_zone_calloc(zone.get(), largestDemand / kPage, kPage), nullptr)
        << "the snapshot's free + inactive must be met whole";

    // The budget is never above MemAvailable; counting the first block, the
    // rest of MemAvailable (plus a page) must be refused.
    const std::uint64_t available = memAvailableBytes();
    ASSERT_GT(available, largestDemand);
    EXPECT_EQ(malloc_zone_calloc(zone.get(), (available - largestDemand) / kPage + 1, kPage), nullptr);
    EXPECT_EQ(malloc_zone_calloc(zone.get(), available / kPage + 1, kPage), nullptr);
}

TEST(Arena, OffersTheProcessAsOomVictimWhileItLives) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "lowering oom_score_adj back needs root";
    }
    const std::string original = oomScoreAdj();
    setOomScoreAdj("123");  // a value of our own, so that "restored" cannot mean "reset to 0"

    platform::malloc_zone_t* first = malloc_create_zone(2 << 20, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(oomScoreAdj(), "1000");
    platform::malloc_zone_t* second = malloc_create_zone(2 << 20, 0);
    ASSERT_NE(second, nullptr);
    malloc_destroy_zone(first);
    EXPECT_EQ(oomScoreAdj(), "1000") << "another arena still lives";
    malloc_destroy_zone(second);
    EXPECT_EQ(oomScoreAdj(), "123");

    setOomScoreAdj(original);
}

// The free + inactive bytes of a snapshot: the blocks the arena promises to meet.
std::uint64_t promisedBlockBytes() {
    PhysMemoryInfo info{};
    return GetPhysMemoryInfo(&info) == 0 ? info.freeBytes + info.inactiveBytes : 0;
}

std::size_t roundDown(std::uint64_t bytes, std::size_t multiple) {
    return static_cast<std::size_t>(bytes / multiple * multiple);
}

TEST(ArenaInCgroup, GivesEveryBlockBackOnDestroy) {
    std::string whyNot;
    const auto group = groupOrSkip(512 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, []() -> std::string {
        // Two blocks of 96 MiB, or less where each touched byte costs more (a sanitizer build).
        const std::size_t blockBytes = roundDown(std::min(96 * kMiB, promisedBlockBytes() * 2 / 5), 2 * kMiB);
        const std::uint64_t rssBefore = statusBytes("VmRSS:");
        platform::malloc_zone_t* zone = malloc_create_zone(blockBytes, 0);
        if (zone == nullptr) {
            return "no arena";
        }
        // The first block fills the reservation, the second gets a mapping of its own.
        void* inReservation = malloc_zone_calloc(zone, blockBytes / kPage, kPage);
        void* ownMapping = malloc_zone_calloc(zone, blockBytes / kPage, kPage);
        if (inReservation == nullptr || ownMapping == nullptr) {
            return "a block was refused";
        }
        touchPages(zone, inReservation, blockBytes);
        touchPages(zone, ownMapping, blockBytes);
        const std::uint64_t rssTouched = statusBytes("VmRSS:");
        malloc_destroy_zone(zone);
        const std::uint64_t rssAfter = statusBytes("VmRSS:");

        std::ostringstream problems;
        if (rssTouched < rssBefore + 2 * blockBytes - 8 * kMiB) {
            problems << "RSS rose only from " << rssBefore << " to " << rssTouched << "; ";
        }
        // A sanitizer may keep its shadow of the blocks: only the blocks themselves must go.
        if (rssAfter + 2 * blockBytes > rssTouched + 8 * kMiB) {
            problems << "RSS fell only from " << rssTouched << " to " << rssAfter << " after destroy; ";
        }
        if (anyPageMapped(inReservation, blockBytes) || anyPageMapped(ownMapping, blockBytes)) {
            problems << "a block is still mapped; ";
        }
        return problems.str();
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

TEST(ArenaInCgroup, CountsItsOwnTouchedPagesOnce) {
    std::string whyNot;
    const auto group = groupOrSkip(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, []() -> std::string {
        const std::size_t blockBytes = roundDown(promisedBlockBytes() * 2 / 5, kPage);
        ZoneHandle zone(malloc_create_zone(16 * kMiB, 0));
        if (!zone || blockBytes == 0) {
            return "no arena";
        }
        void* first = malloc_zone_calloc(zone.get(), blockBytes / kPage, kPage);
        if (first == nullptr) {
            return "the first block was refused";
        }
        touchPages(zone.get(), first, blockBytes);
        // The cgroup has less room now, all of it taken by the arena's own block: no reason to refuse.
        void* second = malloc_zone_calloc(zone.get(), blockBytes / kPage, kPage);
        if (second == nullptr) {
            return "the second block was refused: the arena counted its own pages twice";
        }
        touchPages(zone.get(), second, blockBytes);
        if (malloc_zone_calloc(zone.get(), blockBytes / kPage, kPage) != nullptr) {
            return "a third block, past the budget, was handed out";
        }
        return "";
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// The pages a block's caller has moved past stay charged (they press on the
// cgroup) but become lazily freeable a moment later: they sit on the inactive
// file list, where reclaim drops them without swap while nothing of the arena
// runs. A second process then takes more than the cgroup has room for, while
// this one sleeps: the kernel must take it from the arena, killing nobody.
TEST(ArenaInCgroup, TouchedPagesAreReclaimedByTheKernelWhileTheProcessSleeps) {
    if (platform::memory::kTouchCostEighths > 2 * platform::memory::kPlainTouchCostEighths) {
        GTEST_SKIP() << "ThreadSanitizer's shadow of the touched block is firmly held memory of the process, "
                        "more than the other process could find beside the arena's pages";
    }
    std::string whyNot;
    const auto group = groupOrSkip(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, [&group]() -> std::string {
        const std::size_t blockBytes = roundDown(promisedBlockBytes() * 3 / 4, kPage);
        ZoneHandle zone(malloc_create_zone(blockBytes, 0));
        if (!zone || blockBytes < 64 * kMiB) {
            return "no arena";
        }
        void* block = malloc_zone_calloc(zone.get(), blockBytes / kPage, kPage);
        if (block == nullptr) {
            return "the block was refused";
        }
        touchPages(zone.get(), block, blockBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the kernel lists the pages it was told of
        const auto usage = group->usageBytes();
        const auto inactiveFile = group->inactiveFileBytes();
        if (!usage || !inactiveFile || *inactiveFile < blockBytes - 4 * kMiB) {
            return "the touched pages are not on the inactive file list: " + std::to_string(inactiveFile.value_or(0));
        }
        if (*usage < blockBytes) {
            return "the touched pages are no longer charged";
        }
        // Another process stops this one (guard and all, as SIGSTOP, a frozen
        // cgroup or a debugger would), takes half the cgroup, lets it go on.
        const pid_t taker = ::fork();
        if (taker == 0) {
            ::kill(::getppid(), SIGSTOP);
            const std::size_t takeBytes = 128 * kMiB;
            auto* taken = static_cast<volatile unsigned char*>(
                ::mmap(nullptr, takeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            for (std::size_t offset = 0; offset < takeBytes; offset += kPage) {
                taken[offset] = 1;
            }
            ::kill(::getppid(), SIGCONT);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(taker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return "the other process did not get its memory: status " + std::to_string(status);
        }
        return "";
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// Another process that takes `bytes` and holds them until stopped (or
// destroyed). The kernel fills the pages itself: no sanitizer shadow is paged
// in for them.
class OtherAllocator {
public:
    explicit OtherAllocator(std::size_t bytes) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                                  -1, 0);
            if (memory != MAP_FAILED) {
                const char done = 1;
                (void)!::write(ready[1], &done, 1);  // a lost byte reads as "could not take"
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        holds_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherAllocator() { stop(); }
    OtherAllocator(const OtherAllocator&) = delete;
    OtherAllocator& operator=(const OtherAllocator&) = delete;

    // Whether it took its memory.
    bool holds() const { return holds_; }
    void stop() {
        if (pid_ > 0) {  // never kill(-1): that signals every process there is
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// Another process in the cgroup takes memory after the arena was created: the
// arena must see it at its next block, not trust the budget it read at creation.
TEST(ArenaInCgroup, CatchesAnotherAllocatorInTheMeantime) {
    std::string whyNot;
    const auto group = groupOrSkip(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, []() -> std::string {
        const std::uint64_t promisedBefore = promisedBlockBytes();
        ZoneHandle zone(malloc_create_zone(16 * kMiB, 0));
        if (!zone) {
            return "no arena";
        }
        OtherAllocator other(128 * kMiB);
        const std::uint64_t promisedAfter = promisedBlockBytes();

        // Between the two: within the budget read at creation, beyond what is left now.
        const std::size_t tooMuch = roundDown((promisedBefore + promisedAfter) / 2, kPage);
        const std::size_t stillFine = roundDown(promisedAfter / 2, kPage);
        std::ostringstream problem;
        if (!other.holds()) {
            problem << "the other allocator could not take its memory";
        } else if (malloc_zone_calloc(zone.get(), tooMuch / kPage, kPage) != nullptr) {
            problem << "handed out " << tooMuch << " bytes of blocks although only " << promisedAfter << " were left";
        } else if (void* block = malloc_zone_calloc(zone.get(), stillFine / kPage, kPage); block == nullptr) {
            problem << "refused " << stillFine << " bytes of blocks although " << promisedAfter << " were left";
        } else {
            touchPages(zone.get(), block, stillFine);
        }
        return problem.str();
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// Room that is short for a moment (here another process's 128 MiB, gone
// 20 ms into the request; in a purge, memory that reclaim is still freeing)
// is waited for: the block is handed out once the room is back.
TEST(ArenaInCgroup, WaitsForRoomThatComesBackWithinMoments) {
    std::string whyNot;
    const auto group = groupOrSkip(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, []() -> std::string {
        const std::uint64_t promisedBefore = promisedBlockBytes();
        ZoneHandle zone(malloc_create_zone(16 * kMiB, 0));
        if (!zone) {
            return "no arena";
        }
        OtherAllocator other(128 * kMiB);
        const std::uint64_t promisedAfter = promisedBlockBytes();
        // Within the budget read at creation, beyond what is left while the other holds its memory.
        const std::size_t backSoon = roundDown((promisedBefore + promisedAfter) / 2, kPage);
        std::thread release([&other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            other.stop();
        });
        void* block = other.holds() ? malloc_zone_calloc(zone.get(), backSoon / kPage, kPage) : nullptr;
        release.join();
        if (!other.holds()) {
            return "the other allocator could not take its memory";
        }
        if (block == nullptr) {
            return "refused " + std::to_string(backSoon) + " bytes of blocks that the room held again 20 ms later";
        }
        touchPages(zone.get(), block, backSoon);
        return "";
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// The arena's blocks are touched to near the edge of the cgroup's margin, as
// at the end of a purge; then another process allocates 32 MiB more than is
// left besides the arena. With nothing firmly held able to go, the kernel
// would OOM-kill: the arena's pages must go first (the kernel reclaims them,
// or the guard gives them back), and the other process must get all it asked
// for.
TEST(ArenaInCgroup, GivesItsPagesBackBeforeAnotherProcessIsKilled) {
    std::string whyNot;
    const auto group = groupOrSkip(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const auto outcome = test_support::runInCgroup(*group, [&group]() -> std::string {
        // Forked before the arena exists, so that it shares none of its pages
        // and starts with the oom_score_adj of an ordinary process.
        int go[2];
        if (::pipe(go) != 0) {
            return "pipe";
        }
        const pid_t other = ::fork();
        if (other == 0) {
            ::close(go[1]);
            std::size_t otherBytes = 0;
            if (::read(go[0], &otherBytes, sizeof otherBytes) != sizeof otherBytes) {
                ::_exit(2);
            }
            // 1 MiB a millisecond: a brisk allocator, not a second purge.
            void* memory = ::mmap(nullptr, otherBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) {
                ::_exit(3);
            }
            for (std::size_t offset = 0; offset + kMiB <= otherBytes; offset += kMiB) {
                // The kernel fills the pages itself: no sanitizer shadow is paged in for them.
                if (::madvise(static_cast<char*>(memory) + offset, kMiB, MADV_POPULATE_WRITE) != 0) {
                    ::_exit(4);
                }
                ::usleep(1000);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        if (other < 0) {
            return "fork";
        }
        auto runOther = [&](std::size_t otherBytes) -> int {
            int status = 0;
            if (::write(go[1], &otherBytes, sizeof otherBytes) != sizeof otherBytes ||
                ::waitpid(other, &status, 0) != other) {
                return -1;
            }
            return status;
        };

        const std::size_t blockBytes = roundDown(promisedBlockBytes(), kPage);
        ZoneHandle zone(malloc_create_zone(blockBytes, 0));
        auto* block = zone ? static_cast<unsigned char*>(malloc_zone_calloc(zone.get(), blockBytes / kPage, kPage))
                           : nullptr;
        if (block == nullptr) {
            ::close(go[1]);
            ::waitpid(other, nullptr, 0);
            return "no arena, or the promised block was refused";
        }
        // 90%: a sanitizer's own allocations (ASan keeps freed memory in
        // quarantine) would otherwise eat the margin before the other starts.
        const std::size_t touchedBytes = roundDown(blockBytes / 10 * 9, kPage);
        touchPages(zone.get(), block, touchedBytes);
        const std::uint64_t rssTouched = statusBytes("VmRSS:");
        const auto reading = platform::memory::readMemoryState(platform::memory::MemoryRoots{}, kPage);
        if (reading.error != 0 || !reading.state.cgroup) {
            ::close(go[1]);
            ::waitpid(other, nullptr, 0);
            return "cannot read the cgroup";
        }
        // The arena's lazily freeable pages are on the inactive file list
        // too: the room left besides them is the headroom and the cache.
        const auto& cgroup = *reading.state.cgroup;
        const std::uint64_t lazyFreeBytes =
            cgroup.stat.inactiveFileBytes - std::min(cgroup.stat.inactiveFileBytes, group->cacheBytes().value_or(0));
        const std::size_t roomBytes = platform::memory::takeableCgroupBytes(cgroup) - lazyFreeBytes;
        const int otherStatus = runOther(roundDown(roomBytes + 32 * kMiB, kMiB));
        ::close(go[1]);

        std::ostringstream problems;
        if (!WIFEXITED(otherStatus) || WEXITSTATUS(otherStatus) != 0) {
            problems << "the other process ended with status " << otherStatus << "; ";
        }
        const std::uint64_t rssAfter = statusBytes("VmRSS:");
        // At least half of what the other took beyond the room came from the arena.
        if (rssAfter + 16 * kMiB > rssTouched) {
            problems << "RSS fell only from " << rssTouched << " to " << rssAfter << "; ";
        }
        for (std::size_t offset = 0; offset < touchedBytes; offset += kPage) {
            if (block[offset] > 1) {
                problems << "a page reads neither as written nor as zero; ";
                break;
            }
        }
        return problems.str();
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
    EXPECT_EQ(group->oomKillCount(), 0u);
}

}  // namespace
