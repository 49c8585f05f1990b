// GetPhysMemoryInfo against scripted host replies.
#include <array>
#include <cstdint>
#include <vector>

#include "expected_calls.h"
#include "fake_fixture.h"
#include "ramsweep.h"

namespace {

using fake::PageSizeReply;
using fake::StatisticsReply;

// The record's fields in their declared order: free, inactive, active, wired.
std::array<std::uint64_t, 4> fields(const PhysMemoryInfo& info) {
    return {info.freeBytes, info.inactiveBytes, info.activeBytes, info.wiredBytes};
}

using MemorySnapshotTest = FakePlatformTest;

TEST_F(MemorySnapshotTest, NullRecordFailsWithoutAskingTheHost) {
    EXPECT_EQ(GetPhysMemoryInfo(nullptr), -1);
    EXPECT_EQ(fake::calls(), expected::Calls{});
}

TEST_F(MemorySnapshotTest, FailedQueryLogsItsCodeAndLeavesTheRecordAsItWas) {
    struct Row {
        const char* name;
        PageSizeReply pageSize;
        StatisticsReply statistics;
        expected::Calls calls;
    };
    const StatisticsReply someCounts{0, 1, 2, 3, 4};
    const Row rows[] = {
        {"page size fails", {5, 4096}, someCounts, expected::snapshotPageSizeFails(5)},
        {"page size fails with a negative code", {-3, 4096}, someCounts, expected::snapshotPageSizeFails(-3)},
        {"statistics fail", {0, 4096}, {5, 1, 2, 3, 4}, expected::snapshotStatisticsFails(5)},
        {"statistics fail with a negative code", {0, 4096}, {-1, 1, 2, 3, 4}, expected::snapshotStatisticsFails(-1)},
    };
    // The caller's zeroed record, and one holding values: a failure clears neither.
    const PhysMemoryInfo recordsBefore[] = {{0, 0, 0, 0}, {11, 22, 33, 44}};

    for (const auto& row : rows) {
        for (const auto& before : recordsBefore) {
            SCOPED_TRACE(row.name);
            fake::reset();
            fake::script().pageSizeReplies = {row.pageSize};
            fake::script().statisticsReplies = {row.statistics};
            PhysMemoryInfo record = before;

            EXPECT_EQ(GetPhysMemoryInfo(&record), -1);
            EXPECT_EQ(fields(record), fields(before));
            EXPECT_EQ(expected::meaningful(fake::calls()), row.calls);
        }
    }
}

TEST_F(MemorySnapshotTest, CountsBecomeBytesFieldByFieldName) {
    struct Row {
        const char* name;
        std::uint64_t pageSizeBytes;
        StatisticsReply counts;  // code, free, active, inactive, wire
        PhysMemoryInfo record;   // free, inactive, active, wired
    };
    constexpr std::uint64_t k4K = 4096;
    constexpr platform::natural_t kMaxCount = UINT32_MAX;
    const Row rows[] = {
        // The host's second count is active, the record's second field inactive.
        {"free 1, active 2, inactive 3, wire 4", k4K, {0, 1, 2, 3, 4}, {1 * k4K, 3 * k4K, 2 * k4K, 4 * k4K}},
        {"all counts zero", k4K, {0, 0, 0, 0, 0}, {0, 0, 0, 0}},
        {"page size zero", 0, {0, 5, 6, 7, 8}, {0, 0, 0, 0}},
        {"2^20 pages of 4 KiB make 2^32 bytes", k4K, {0, 1u << 20, 1u << 20, 1u << 20, 1u << 20},
         {1ull << 32, 1ull << 32, 1ull << 32, 1ull << 32}},
        // A count widened with sign would turn 0xFFFFFFFF into -1.
        {"largest count times a 1 MiB page", 1u << 20, {0, kMaxCount, 0, 0, 0},
         {std::uint64_t{kMaxCount} << 20, 0, 0, 0}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        fake::script().pageSizeReplies = {{0, row.pageSizeBytes}};
        fake::script().statisticsReplies = {row.counts};
        // Not zeroed: a success must write every field, zeros included.
        PhysMemoryInfo record{9, 9, 9, 9};

        EXPECT_EQ(GetPhysMemoryInfo(&record), 0);
        EXPECT_EQ(fields(record), fields(row.record));
        // Page size first, then statistics with flavour 2 and count 15, and no line.
        EXPECT_EQ(expected::meaningful(fake::calls()), expected::snapshot());
    }
}

TEST_F(MemorySnapshotTest, EachCallReadsTheHostAfresh) {
    fake::script().pageSizeReplies = {{0, 4096}, {0, 16384}};
    fake::script().statisticsReplies = {{0, 1, 0, 0, 0}, {0, 2, 0, 0, 0}};
    PhysMemoryInfo first{};
    PhysMemoryInfo second{};

    ASSERT_EQ(GetPhysMemoryInfo(&first), 0);
    ASSERT_EQ(GetPhysMemoryInfo(&second), 0);

    EXPECT_EQ(first.freeBytes, 4096u);
    EXPECT_EQ(second.freeBytes, 2u * 16384u);
    EXPECT_EQ(expected::meaningful(fake::calls()), expected::concat({expected::snapshot(), expected::snapshot()}));
}

}  // namespace
