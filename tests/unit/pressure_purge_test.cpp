// purgeRamByZoneAlloc and its workers, with the fake zone and queue.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "expected_calls.h"
#include "fake_fixture.h"
#include "ramsweep.h"

namespace {

constexpr std::uint64_t kPageBytes = 4096;

// A snapshot reply of exactly these byte counts: a page size of 1 byte makes counts bytes.
void scriptSnapshotBytes(platform::natural_t freeBytes, platform::natural_t inactiveBytes) {
    fake::script().pageSizeReplies = {{0, 1}};
    fake::script().statisticsReplies = {{0, freeBytes, 0, inactiveBytes, 0}};
}

// The first byte that breaks the worker's pattern: page i's first byte holds
// i mod 256, every other byte stays 0.
std::optional<std::size_t> firstOffsetOffPattern(const std::vector<unsigned char>& bytes) {
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
        const auto wanted = offset % kPageBytes == 0 ? static_cast<unsigned char>(offset / kPageBytes) : 0;
        if (bytes[offset] != wanted) {
            return offset;
        }
    }
    return std::nullopt;
}

void expectFilledBlock(const fake::BlockContents& block, std::uint64_t pageCount) {
    EXPECT_EQ(block.itemCount, pageCount);
    EXPECT_EQ(block.itemSizeBytes, kPageBytes);
    EXPECT_EQ(block.bytes.size(), pageCount * kPageBytes);
    EXPECT_EQ(firstOffsetOffPattern(block.bytes), std::nullopt);
}

using PressurePurgeTest = FakePlatformTest;

TEST_F(PressurePurgeTest, DemandGrowsWithInactiveMemoryInBands) {
    struct Row {
        const char* name;
        platform::vm_size_t pageSizeBytes;
        platform::natural_t freeCount;
        platform::natural_t inactiveCount;
        std::uint64_t demandBytes;  // 0: nothing is done at all
    };
    const Row rows[] = {
        {"inactive equal to free adds nothing", 1, 100, 100, 100},
        {"inactive below free adds nothing", 1, 100, 50, 100},
        {"inactive just above free adds a quarter", 1, 100, 101, 125},
        {"inactive twice free adds a quarter", 1, 100, 200, 150},
        {"one byte above twice free adds a half", 1, 100, 201, 200},
        {"one byte below four times free adds a half", 1, 100, 399, 299},
        {"inactive four times free adds it all", 1, 100, 400, 500},
        {"no free memory demands all inactive", 1, 0, 12345, 12345},
        // 2^40 free and 2^42 inactive bytes: the bounds must be formed in 64 bits.
        {"counts beyond 32 bits", 1u << 20, 1u << 20, 1u << 22, 5ull << 40},
        // F = 2^31, I = 2^32 - 1: 2F = 2^32 lies just above I, so a quarter is
        // added. Bounds cut to 32 bits would read 2F and 4F as 0 and demand
        // F + I instead.
        {"bounds of 2^32 and more are formed in 64 bits", 1, 1u << 31, 0xFFFFFFFFu,
         (1ull << 31) + (0xFFFFFFFFull >> 2)},
        {"nothing free and nothing inactive", 1, 0, 0, 0},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        fake::script().processorCount = 1;
        fake::script().pageSizeReplies = {{0, row.pageSizeBytes}};
        fake::script().statisticsReplies = {{0, row.freeCount, 0, row.inactiveCount, 0}};

        EXPECT_EQ(purgeRamByZoneAlloc(), 0);

        auto calls = expected::meaningful(fake::calls());
        if (row.demandBytes == 0) {
            // Not even the processor count is asked for.
            EXPECT_EQ(calls, expected::snapshot());
            continue;
        }
        const auto wanted = expected::concat({expected::snapshot(), expected::pressureUpToZone(row.demandBytes)});
        ASSERT_GE(calls.size(), wanted.size());
        calls.resize(wanted.size());
        EXPECT_EQ(calls, wanted);
        EXPECT_EQ(fake::liveZoneCount(), 0u);
    }
}

// 12 pages free, 30 inactive: 30 lies between 24 and 48, so the demand is
// 12 + 15 = 27 pages, shared among the workers in whole pages.
TEST_F(PressurePurgeTest, WorkersShareTheDemandInWholePages) {
    struct Row {
        const char* name;
        std::uint64_t processorCount;
        std::size_t workerCount;
        std::uint64_t pageCount;
    };
    const Row rows[] = {
        {"3 processors take 9 pages each", 3, 3, 9},
        {"4 processors drop the remainder, 6 pages each", 4, 4, 6},
        {"1 processor takes it all", 1, 1, 27},
        // The platform promises at least 1; 0 must still not divide.
        {"a processor count of 0 counts as 1", 0, 1, 27},
    };
    constexpr std::uint64_t demandBytes = 27 * kPageBytes;

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        fake::script().processorCount = row.processorCount;
        fake::script().statisticsReplies = {{0, 12, 0, 30, 0}};

        EXPECT_EQ(purgeRamByZoneAlloc(), 0);

        // All workers queued before the wait; each raises its priority before it
        // allocates; then wait, destroy the zone, release the queue.
        EXPECT_EQ(expected::meaningful(fake::calls()),
                  expected::concat(
                      {expected::snapshot(), expected::pressureWork(demandBytes, row.workerCount, row.pageCount)}));
        const auto blocks = fake::blocks();
        ASSERT_EQ(blocks.size(), row.workerCount);
        for (std::size_t n = 0; n < blocks.size(); ++n) {
            EXPECT_EQ(blocks[n].operation, n + 1);
            expectFilledBlock(blocks[n], row.pageCount);
        }
    }
}

TEST_F(PressurePurgeTest, DemandBelowOnePagePerWorkerStillAsksForZeroPages) {
    fake::script().processorCount = 2;
    scriptSnapshotBytes(100, 100);

    EXPECT_EQ(purgeRamByZoneAlloc(), 0);

    EXPECT_EQ(expected::meaningful(fake::calls()),
              expected::concat({expected::snapshot(), expected::pressureWork(100, 2, 0)}));
    for (const auto& block : fake::blocks()) {
        EXPECT_TRUE(block.bytes.empty());
    }
}

TEST_F(PressurePurgeTest, OneFailedAllocationLeavesTheOtherWorkersAndTheResultAlone) {
    fake::script().processorCount = 3;
    fake::script().statisticsReplies = {{0, 12, 0, 30, 0}};
    fake::script().nullCallocNumber = 2;

    EXPECT_EQ(purgeRamByZoneAlloc(), 0);

    EXPECT_EQ(expected::meaningful(fake::calls()),
              expected::concat({expected::snapshot(), expected::pressureWork(27 * kPageBytes, 3, 9, 512, 2)}));
    const auto blocks = fake::blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].operation, 1u);
    EXPECT_EQ(blocks[1].operation, 3u);
    expectFilledBlock(blocks[0], 9);
    expectFilledBlock(blocks[1], 9);
}

TEST_F(PressurePurgeTest, PagesBeyond256WrapTheWrittenByte) {
    fake::script().processorCount = 1;
    fake::script().statisticsReplies = {{0, 300, 0, 0, 0}};

    EXPECT_EQ(purgeRamByZoneAlloc(), 0);

    const auto blocks = fake::blocks();
    ASSERT_EQ(blocks.size(), 1u);
    expectFilledBlock(blocks[0], 300);
    EXPECT_EQ(blocks[0].bytes[255 * kPageBytes], 255);
    EXPECT_EQ(blocks[0].bytes[256 * kPageBytes], 0);
    EXPECT_EQ(blocks[0].bytes[257 * kPageBytes], 1);
}

TEST_F(PressurePurgeTest, FailedSnapshotCreatesNothing) {
    fake::script().statisticsReplies = {{5}};

    EXPECT_EQ(purgeRamByZoneAlloc(), -1);

    // The snapshot's own line only.
    EXPECT_EQ(expected::meaningful(fake::calls()), expected::snapshotStatisticsFails(5));
}

TEST_F(PressurePurgeTest, FailedZoneCreationQueuesNoWorker) {
    fake::script().statisticsReplies = {{0, 12, 0, 30, 0}};
    fake::script().zoneCreationFails = true;

    EXPECT_EQ(purgeRamByZoneAlloc(), -1);

    EXPECT_EQ(expected::meaningful(fake::calls()),
              expected::concat({expected::snapshot(), expected::pressureUpToZone(27 * kPageBytes)}));
}

TEST_F(PressurePurgeTest, WithoutAQueueNoWorkerRunsAndTheZoneIsStillDestroyed) {
    fake::script().statisticsReplies = {{0, 12, 0, 30, 0}};
    fake::script().queueCreationFails = true;

    EXPECT_EQ(purgeRamByZoneAlloc(), 0);

    EXPECT_TRUE(fake::blocks().empty());
    EXPECT_EQ(fake::liveZoneCount(), 0u);
}

// Each worker hands over every stretch it has finished before it writes the
// next one, and its last, shorter stretch at the block's end: the fake logs
// "ahead" where a worker wrote past what it had said, "unknown-block" where it
// named memory of no block of its own.
TEST_F(PressurePurgeTest, WorkersSayEachStretchIsWrittenBeforeTheyGoOn) {
    struct Row {
        const char* name;
        std::size_t stretchBytes;
        std::uint64_t stretchPages;  // what the worker makes of it
    };
    const Row rows[] = {
        {"stretches of 4 pages: 9 pages in 4 + 4 + 1", 4 * kPageBytes, 4},
        {"a stretch of one page: one call per page", kPageBytes, 1},
        {"a stretch below a page counts as one page", 100, 1},
        {"a stretch beyond the block: one call at its end", std::size_t{2} << 20, 512},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        fake::script().processorCount = 3;
        fake::script().statisticsReplies = {{0, 12, 0, 30, 0}};
        fake::script().zoneStretchBytes = row.stretchBytes;

        EXPECT_EQ(purgeRamByZoneAlloc(), 0);

        EXPECT_EQ(expected::meaningful(fake::calls()),
                  expected::concat({expected::snapshot(),
                                    expected::pressureWork(27 * kPageBytes, 3, 9, row.stretchPages)}));
        for (const auto& block : fake::blocks()) {
            expectFilledBlock(block, 9);
        }
    }
}

// The workers meet in the zone on threads of their own; run under
// ThreadSanitizer this also checks that they share nothing else.
TEST_F(PressurePurgeTest, WorkersOnSeparateThreadsEachRaisePriorityThenFillTheirOwnBlock) {
    constexpr std::size_t workerCount = 4;
    fake::script().queueRunsOnThreads = true;
    fake::script().processorCount = workerCount;
    fake::script().statisticsReplies = {{0, 32, 0, 0, 0}};

    EXPECT_EQ(purgeRamByZoneAlloc(), 0);

    for (std::size_t operation = 1; operation <= workerCount; ++operation) {
        SCOPED_TRACE("operation " + std::to_string(operation));
        EXPECT_EQ(expected::meaningful(fake::callsOfOperation(operation)),
                  expected::concat({{"setThreadPriority 1", "malloc_zone_calloc 8 4096"}, expected::workerFill(8, 512)}));
    }
    auto mainThreadCalls = expected::concat({expected::snapshot(),
                                             expected::pressureUpToZone(32 * kPageBytes),
                                             {"queue.new", "queue.add", "queue.add", "queue.add", "queue.add",
                                              "queue.wait", "malloc_destroy_zone", "queue.release"}});
    EXPECT_EQ(expected::meaningful(fake::callsOfOperation(0)), mainThreadCalls);
    const auto blocks = fake::blocks();
    ASSERT_EQ(blocks.size(), workerCount);
    for (const auto& block : blocks) {
        expectFilledBlock(block, 8);
    }
}

}  // namespace
