// The drop_caches count of /proc/vmstat, parsed from a table of texts and read
// from the machine's own file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache_drops.h"
#include "scratch_folder.h"

namespace plan {
namespace {

// Each row pairs one text with the count parseCacheDrops must give for it, and nullopt stands for
// no count at all, which is kept apart from a count of 0. The table drives the parser alone on
// texts in memory. The tests after it go through readCacheDrops, first with a scratch file whose
// content is known, then with its default path on the running machine. dropsBetween is checked
// last, on pairs of such readings.
struct ParseCase {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> count;
};

// Real /proc/vmstat lines around the one that counts, with distinct values.
constexpr std::string_view kAround = "nr_free_pages 123456\nnr_inactive_file 7890\n";

class CacheDropsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CacheDropsParse, ReadsTheCountOrNothing) {
    EXPECT_EQ(parseCacheDrops(GetParam().text), GetParam().count) << GetParam().name;
}

// The key has to be a whole word at the start of a line, followed by one space and digits up to
// the line's end. 18446744073709551615 still fits 64 bits; one more gives nothing rather than a
// wrapped 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, CacheDropsParse,
    ::testing::Values(
        ParseCase{"middle", "nr_free_pages 123456\ndrop_pagecache 17\ndrop_slab 3\n", 17},
        ParseCase{"first line", "drop_pagecache 42\nnr_free_pages 1\n", 42},
        ParseCase{"last line, no newline", "nr_free_pages 1\ndrop_pagecache 9", 9},
        ParseCase{"zero", "drop_pagecache 0\n", 0},
        ParseCase{"largest count", "drop_pagecache 18446744073709551615\n", UINT64_MAX},
        ParseCase{"beyond 64 bits", "drop_pagecache 18446744073709551616\n", std::nullopt},
        ParseCase{"missing", kAround, std::nullopt},
        ParseCase{"empty file", "", std::nullopt},
        ParseCase{"empty value", "drop_pagecache \n", std::nullopt},
        ParseCase{"no value", "drop_pagecache\n", std::nullopt},
        ParseCase{"negative", "drop_pagecache -1\n", std::nullopt},
        ParseCase{"signed", "drop_pagecache +5\n", std::nullopt},
        ParseCase{"junk after", "drop_pagecache 12abc\n", std::nullopt},
        ParseCase{"two spaces", "drop_pagecache  12\n", std::nullopt},
        ParseCase{"only a longer key", "drop_pagecache_total 5\n", std::nullopt},
        ParseCase{"key inside another line", "nr_drop_pagecache 5\n", std::nullopt},
        ParseCase{"key after a longer one", "drop_pagecache_total 5\ndrop_pagecache 6\n", 6}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // GoogleTest takes only letters, digits and underscores here, and names must stay unique
        // after the replacement: "first line" becomes first_line.
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(CacheDrops, ReadsTheFileItIsGiven) {
    test_support::ScratchFolder scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string path = scratch.write("vmstat", std::string(kAround) + "drop_pagecache 31\n");
    EXPECT_EQ(readCacheDrops(path), std::optional<std::uint64_t>(31));
    EXPECT_EQ(readCacheDrops(scratch.root() + "/missing"), std::nullopt);
}

TEST(CacheDrops, ReadsTheMachinesCount) {
    // A kernel without the counter has no line, and nothing is read.
    const std::optional<std::uint64_t> count = readCacheDrops();
    if (!count) {
        GTEST_SKIP() << "/proc/vmstat has no drop_pagecache line on this kernel";
    }
    // Another process may write drop_caches between the two readings, so the second may be larger
    // and equality would be too strict.
    const std::optional<std::uint64_t> later = readCacheDrops();
    ASSERT_TRUE(later);
    EXPECT_LE(*count, *later);
}

// A count that went down gives nothing: 3 - 5 would wrap in unsigned arithmetic. Equal readings
// are a real 0, and one failed reading leaves the difference unknown.
TEST(CacheDrops, CountsOnlyBetweenTwoReadings) {
    EXPECT_EQ(dropsBetween(3, 5), std::optional<std::uint64_t>(2));
    EXPECT_EQ(dropsBetween(5, 5), std::optional<std::uint64_t>(0));
    EXPECT_EQ(dropsBetween(5, 3), std::nullopt);
    EXPECT_EQ(dropsBetween(std::nullopt, 3), std::nullopt);
    EXPECT_EQ(dropsBetween(3, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace plan
