// The /proc parsers, from tables of file texts: real files of a test machine,
// a variant in which every counter differs, and every way a file can be wrong.
#include <gtest/gtest.h>

#include "fixture_files.h"
#include "meminfo_junk.h"
#include "memory/memory_counters.h"

namespace {

using namespace linux_test;
using platform::memory::HostMeminfo;
using platform::memory::parseMeminfo;
using platform::memory::parseProcessAnonBytes;
using platform::memory::parseSomeStallMicroseconds;
using platform::memory::parseZoneLowWatermarkPages;
using platform::memory::parseZoneProcessorCount;

void expectSameMeminfo(const HostMeminfo& actual, const HostMeminfo& expected) {
    EXPECT_EQ(actual.totalBytes, expected.totalBytes);
    EXPECT_EQ(actual.freeBytes, expected.freeBytes);
    EXPECT_EQ(actual.availableBytes, expected.availableBytes);
    EXPECT_EQ(actual.activeAnonBytes, expected.activeAnonBytes);
    EXPECT_EQ(actual.inactiveAnonBytes, expected.inactiveAnonBytes);
    EXPECT_EQ(actual.activeFileBytes, expected.activeFileBytes);
    EXPECT_EQ(actual.inactiveFileBytes, expected.inactiveFileBytes);
    EXPECT_EQ(actual.unevictableBytes, expected.unevictableBytes);
    EXPECT_EQ(actual.dirtyBytes, expected.dirtyBytes);
    EXPECT_EQ(actual.writebackBytes, expected.writebackBytes);
    EXPECT_EQ(actual.swapTotalBytes, expected.swapTotalBytes);
    EXPECT_EQ(actual.swapFreeBytes, expected.swapFreeBytes);
    EXPECT_EQ(actual.slabUnreclaimableBytes, expected.slabUnreclaimableBytes);
    EXPECT_EQ(actual.kernelStackBytes, expected.kernelStackBytes);
    EXPECT_EQ(actual.pageTablesBytes, expected.pageTablesBytes);
}

TEST(MeminfoParse, RealFilesGiveEveryCounterInBytes) {
    struct Case {
        const char* fixture;
        HostMeminfo expected;
    };
    const Case cases[] = {
        // A 24 GiB machine without swap, as captured.
        {"meminfo.host",
         {24683548 * kKiB, 20806204 * kKiB, 24330636 * kKiB, 48 * kKiB, 8468 * kKiB, 3686236 * kKiB, 48968 * kKiB,
          19292 * kKiB, 208 * kKiB, 0, 0, 0, 21144 * kKiB, 2096 * kKiB, 1684 * kKiB}},
        // The same file with swap and a distinct value in every counter, so
        // that no two fields can be mixed up unnoticed.
        {"meminfo.swap",
         {16303032 * kKiB, 1203448 * kKiB, 9876540 * kKiB, 2345672 * kKiB, 1456780 * kKiB, 3567892 * kKiB,
          5678904 * kKiB, 34568 * kKiB, 45676 * kKiB, 1236 * kKiB, 8388604 * kKiB, 7340028 * kKiB, 187652 * kKiB,
          23456 * kKiB, 56784 * kKiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto parsed = parseMeminfo(fixtureText(c.fixture));
        ASSERT_TRUE(parsed.has_value());
        expectSameMeminfo(*parsed, c.expected);
    }
}

// The junk table is shared with the end-to-end test, which binds each text
// over /proc/meminfo for the built binary.
TEST(MeminfoParse, RefusesWhatCannotBeTrusted) {
    const std::string real = fixtureText("meminfo.swap");
    for (const test_support::MeminfoJunk& junk : test_support::meminfoJunk()) {
        EXPECT_FALSE(parseMeminfo(junk.edit(real)).has_value()) << junk.name;
    }
}

// The kernel lists a page set per online CPU under every zone; a CPU counts
// once however many zones list it.
TEST(ZoneinfoParse, CountsTheCpusOneZoneListsPageSetsFor) {
    EXPECT_EQ(parseZoneProcessorCount(fixtureText("zoneinfo.host")), 2u);

    const std::string twoNodes =
        "Node 0, zone   Normal\n        low      12132\n    pagesets\n    cpu: 0\n              count:    3\n"
        "    cpu: 1\n              count:    0\n"
        "Node 1, zone   Normal\n        low      12132\n    pagesets\n    cpu: 0\n    cpu: 1\n    cpu: 2\n";
    EXPECT_EQ(parseZoneProcessorCount(twoNodes), 3u);
    EXPECT_EQ(parseZoneProcessorCount("Node 0, zone   Normal\n        low      12132\n"), 0u) << "none listed";
    EXPECT_EQ(parseZoneProcessorCount("Node 0, zone N\n cpu: x\n cpu:\n"), 0u) << "junk lines count nothing";
}

TEST(ZoneinfoParse, SumsTheLowWatermarkOfEveryZone) {
    // DMA 43 + DMA32 8941 + Normal 12132 + Movable 32 + Device 0; the per-cpu
    // "high:" lines and the "protection:" line must not count.
    EXPECT_EQ(parseZoneLowWatermarkPages(fixtureText("zoneinfo.host")), 21148u);

    const std::string twoZones =
        "Node 0, zone      DMA\n  pages free     3840\n        min      35\n        low      43\n"
        "        high     51\n    pagesets\n    cpu: 0\n              count:    0\n              high:    378\n"
        "Node 0, zone   Normal\n  pages free     1000\n        min      9000\n        low      12132\n";
    EXPECT_EQ(parseZoneLowWatermarkPages(twoZones), 43u + 12132u);
}

TEST(ZoneinfoParse, RefusesWhatCannotBeTrusted) {
    const std::string real = fixtureText("zoneinfo.host");
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"no zone at all", "nr_free_pages 3840\n"},
        {"cut short", real.substr(0, real.find("low") + 10)},
        {"a zone without its low line", removeLine(real, "        low      8941")},
        {"a zone with two low lines", replaceLine(real, "        low      8941", "        low      8941\n        low 1")},
        {"junk in the value", replaceLine(real, "        low      8941", "        low      89z1")},
        {"trailing garbage", replaceLine(real, "        low      8941", "        low      8941 pages")},
        {"sum past 64 bits",
         "Node 0, zone DMA\n        low 18446744073709551615\nNode 0, zone Normal\n        low 1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseZoneLowWatermarkPages(c.text).has_value()) << c.why;
    }
}

TEST(ProcessStatusParse, ReadsAnonymousResidentMemory) {
    const std::string status = "Name:\tramsweep\nVmRSS:\t    1696 kB\nRssAnon:\t     112 kB\nRssFile:\t    1584 kB\n";
    EXPECT_EQ(parseProcessAnonBytes(status), 112 * kKiB);
    EXPECT_FALSE(parseProcessAnonBytes("Name:\tramsweep\nVmRSS:\t    1696 kB\n").has_value()) << "no RssAnon line";
    EXPECT_FALSE(parseProcessAnonBytes("RssAnon:\t     1x2 kB\n").has_value()) << "junk";
    EXPECT_FALSE(parseProcessAnonBytes("RssAnon:\t     112").has_value()) << "cut short";
}

// A pressure stall file: the "some" line's total, in microseconds.
TEST(PressureStallParse, ReadsTheSomeTotal) {
    const std::string real =
        "some avg10=0.18 avg60=0.03 avg300=0.00 total=29432\nfull avg10=0.07 avg60=0.01 avg300=0.00 total=11270\n";
    EXPECT_EQ(parseSomeStallMicroseconds(real), 29432u);
    EXPECT_FALSE(parseSomeStallMicroseconds("full avg10=0.07 avg60=0.01 avg300=0.00 total=11270\n").has_value())
        << "no some line";
    EXPECT_FALSE(parseSomeStallMicroseconds("some avg10=0.18 avg60=0.03 avg300=0.00 total=29x32\n").has_value())
        << "junk";
    EXPECT_FALSE(parseSomeStallMicroseconds("some avg10=0.18 avg60=0.03\n").has_value()) << "no total";
    EXPECT_FALSE(parseSomeStallMicroseconds("some avg10=0.18 avg60=0.03 avg300=0.00 total=29432").has_value())
        << "cut short";
}

}  // namespace
