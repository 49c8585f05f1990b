// The arena's budget from scripted readings: what the process touched since
// the arena was made is added back to what is safe now, and the pages marked
// lazily freeable, which the kernel already counts as takeable, only once.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "arena/arena_budget.h"

namespace {

using platform::ArenaBudgetReading;
using platform::ArenaBudgetStart;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Made with 1000 MiB safe while the process held 100 MiB.
constexpr ArenaBudgetStart kStart{1000 * kMiB, 100 * kMiB};

struct BudgetCase {
    std::string name;
    ArenaBudgetReading now;
    std::uint64_t lazilyFreedBytes;
    std::uint64_t allowedBytes;
};

void PrintTo(const BudgetCase& budgetCase, std::ostream* out) {
    *out << budgetCase.name;
}

class ArenaBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ArenaBudget, CountsWhatTheArenaHoldsOnce) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(platform::allowedArenaBytes(kStart, c.now, c.lazilyFreedBytes) / kMiB, c.allowedBytes / kMiB)
        << "MiB allowed";
}

INSTANTIATE_TEST_SUITE_P(
    Arena, ArenaBudget,
    ::testing::Values(
        BudgetCase{"NothingTouched", {1000 * kMiB, 100 * kMiB}, 0, 1000 * kMiB},
        // 400 MiB of the arena's blocks touched and firmly held.
        BudgetCase{"TouchedPagesAddedBack", {600 * kMiB, 500 * kMiB}, 0, 1000 * kMiB},
        // 300 MiB of those marked lazily freeable: counted by the kernel as
        // takeable again, and still in the process's memory.
        BudgetCase{"LazilyFreedPagesCountedOnce", {900 * kMiB, 500 * kMiB}, 300 * kMiB, 1000 * kMiB},
        // Another program then takes 200 MiB: the next block must see it.
        BudgetCase{"AnotherProgramTookMemory", {700 * kMiB, 500 * kMiB}, 300 * kMiB, 800 * kMiB},
        BudgetCase{"AnotherProgramTookLessThanTheLazyPages", {850 * kMiB, 500 * kMiB}, 300 * kMiB, 950 * kMiB},
        // The kernel reclaimed 100 MiB of the lazily freeable pages: free now,
        // and gone from the process. The budget errs low by them, never high.
        BudgetCase{"KernelReclaimedSomeLazyPages", {900 * kMiB, 400 * kMiB}, 300 * kMiB, 900 * kMiB},
        BudgetCase{"ProcessShrank", {1050 * kMiB, 50 * kMiB}, 0, 1000 * kMiB},
        BudgetCase{"NothingSafeNow", {0, 100 * kMiB}, 300 * kMiB, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
