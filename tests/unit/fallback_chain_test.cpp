// runFallbackChain: the three links in order, inside one autorelease scope.
#include <cstdint>
#include <functional>

#include "expected_calls.h"
#include "fake_core_profile.h"
#include "fake_fixture.h"
#include "ramsweep.h"

namespace {

using namespace expected;
using Plugin = fake_core_profile::Behaviour;

using FallbackChainTest = FakePlatformTest;

// Link 1 asks the snapshot once and link 3 once more, so a two-reply script
// can fail one and pass the other. Each log is the whole run: it shows which
// links ran, every line in order, one push first and one pop of the same
// token last, and no syscall.
TEST_F(FallbackChainTest, EachPathRunsItsLinksInOrderInsideOneScope) {
    struct Row {
        const char* name;
        std::function<void(fake::Script&)> arrange;
        Plugin plugin;
        std::int32_t result;
        Calls linkCalls;  // between the push and the pop
    };
    const fake::StatisticsReply nothingToDemand{};
    const fake::StatisticsReply twoPagesFree{0, 2, 0, 0, 0};
    const fake::StatisticsReply unreadable{5};
    const Row rows[] = {
        {"link 1 succeeds with nothing to demand", [](fake::Script&) {}, {}, 0, snapshot()},
        {"link 1 succeeds after filling its zone",
         [&](fake::Script& s) {
             s.statisticsReplies = {twoPagesFree};
             s.processorCount = 2;
         },
         {}, 0, concat({snapshot(), pressureWork(2 * 4096, 2, 1)})},
        {"snapshot fails, link 2 succeeds", [&](fake::Script& s) { s.statisticsReplies = {unreadable}; }, {}, 0,
         concat({snapshotStatisticsFails(5), diskBufferPurgeSucceeds()})},
        {"zone fails, link 2 succeeds",
         [&](fake::Script& s) {
             s.statisticsReplies = {twoPagesFree};
             s.zoneCreationFails = true;
         },
         {}, 0, concat({snapshot(), pressureUpToZone(2 * 4096), diskBufferPurgeSucceeds()})},
        {"snapshot fails, no library folder, link 3 succeeds",
         [&](fake::Script& s) {
             s.statisticsReplies = {unreadable, nothingToDemand};
             s.libraryDirs.reset();
         },
         {}, 0, concat({snapshotStatisticsFails(5), {kSearch}, snapshot()})},
        {"zone fails, the plug-in's purge returns 1, link 3 succeeds",
         [&](fake::Script& s) {
             s.statisticsReplies = {twoPagesFree};
             s.zoneCreationFails = true;
         },
         {.purgeResult = 1}, 0, concat({snapshot(), pressureUpToZone(2 * 4096), diskBufferPurgeFails(), snapshot()})},
        {"page size unreadable and no library folder: all fail",
         [](fake::Script& s) {
             s.pageSizeReplies = {{5}};
             s.libraryDirs.reset();
         },
         {}, -1, concat({snapshotPageSizeFails(5), {kSearch}, snapshotPageSizeFails(5)})},
        {"statistics unreadable and the purge fails: all fail",
         [](fake::Script& s) { s.statisticsReplies = {{7}}; }, {.purgeResult = -1}, -1,
         concat({snapshotStatisticsFails(7), diskBufferPurgeFails(), snapshotStatisticsFails(7)})},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::reset();
        row.arrange(fake::script());
        fake_core_profile::install(row.plugin);

        EXPECT_EQ(runFallbackChain(), row.result);
        EXPECT_EQ(expected::meaningful(fake::calls()),
                  concat({{"autoreleasePoolPush token1"}, row.linkCalls, {"autoreleasePoolPop token1"}}));
    }
}

TEST_F(FallbackChainTest, SnapshotCheckCountsOnlyTheStatusNeverTheValues) {
    // All four counts zero: still a successful snapshot.
    fake::script().statisticsReplies = {fake::StatisticsReply{}};
    EXPECT_EQ(purgeRamByAllocFree(), 0);

    fake::reset();
    fake::script().statisticsReplies = {{-2}};
    EXPECT_EQ(purgeRamByAllocFree(), -1);
    EXPECT_EQ(expected::meaningful(fake::calls()), snapshotStatisticsFails(-2));
}

}  // namespace
