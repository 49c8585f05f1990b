// purgeRamByCoreProfile and purgeRamBySyscall, with a scripted plug-in.
#include <cstdint>
#include <functional>
#include <string>

#include "expected_calls.h"
#include "fake_core_profile.h"
#include "fake_fixture.h"
#include "ramsweep.h"

namespace {

using namespace expected;
using Plugin = fake_core_profile::Behaviour;

using DiskBufferPurgeTest = FakePlatformTest;

// Every row's log is the whole run, so it also shows what did not happen: no
// framework call after a failed lookup, no dlclose without a handle, the
// current-system object never released, each error object released once,
// after the message and before dlclose.
TEST_F(DiskBufferPurgeTest, EachSituationEndsWithItsResultAndItsCalls) {
    // One situation: how the platform and the plug-in are set up, and the result and log that must
    // follow. The two setups are separate because the platform script decides whether the plug-in
    // is reached at all, while the plug-in's behaviour matters only from the symbol lookups on.
    struct Row {
        const char* name;
        // Gets the script just after a reset, so a row states only what differs from the defaults.
        std::function<void(fake::Script&)> arrange;
        // An empty initializer keeps the defaults: both symbols exported, an object returned, no
        // error left and a purge result of 0.
        Plugin plugin;
        // Either 0 or -1: purge results of 1, 256 and INT32_MIN are all expected to come back as
        // -1.
        std::int32_t result;
        Calls calls;
    };
    const auto noChange = [](fake::Script&) {};
    // Expected logs are built from whole steps. With the first symbol missing, for example, the
    // eight lookup entries are still expected, the second dlsym among them, and then dlclose: nine
    // entries, with no call into the plug-in. When both calls leave an error, the purge entry
    // still reads "slot=null", which pins that the slot is cleared after err1 is released.
    const Row rows[] = {
        {"the purge succeeds", noChange, {}, 0, diskBufferPurgeSucceeds()},
        {"no library folder", [](fake::Script& s) { s.libraryDirs.reset(); }, {}, -1, {kSearch}},
        {"an empty list of library folders", [](fake::Script& s) { s.libraryDirs.emplace(); }, {}, -1, {kSearch}},
        {"only the first library folder is used",
         [](fake::Script& s) { s.libraryDirs = {{kLibraryDir, "/elsewhere"}}; }, {}, 0, diskBufferPurgeSucceeds()},
        {"no bundle", [](fake::Script& s) { s.bundleMissing = true; }, {}, -1, {kSearch, kAppend, kBundle}},
        {"a failed load leaves the decision to dlopen", [](fake::Script& s) { s.loadSucceeds = false; }, {}, 0,
         diskBufferPurgeSucceeds()},
        {"dlopen fails", [](fake::Script& s) { s.dlopenFails = true; }, {}, -1,
         {kSearch, kAppend, kBundle, kLoad, kExecutable, kDlopen}},
        {"no executable: dlopen gets a null path and the method goes on",
         [](fake::Script& s) { s.executableMissing = true; }, {}, 0,
         {kSearch, kAppend, kBundle, kLoad, kExecutable, "dlopen null 0", kDlsymCopy, kDlsymPurge, kCopy, kPurge,
          kDlclose}},
        {"first symbol missing", noChange, {.exportsCopyCurrentSystem = false}, -1,
         concat({diskBufferLookup(), {kDlclose}})},
        {"second symbol missing", noChange, {.exportsPurgeAllDiskBuffers = false}, -1,
         concat({diskBufferLookup(), {kDlclose}})},
        {"both symbols missing", noChange, {.exportsCopyCurrentSystem = false, .exportsPurgeAllDiskBuffers = false},
         -1, concat({diskBufferLookup(), {kDlclose}})},
        {"first call returns nothing", noChange, {.copyReturnsSystem = false}, -1,
         concat({diskBufferLookup(), {kCopy, kCopyFailLine, kDlclose}})},
        {"first call returns nothing and leaves an error", noChange,
         {.copyReturnsSystem = false, .copyLeavesError = true}, -1,
         concat({diskBufferLookup(), {kCopy, kCopyFailLine, "CFRelease err1", kDlclose}})},
        {"first call returns an object and an error: the purge still runs, with a cleared slot", noChange,
         {.copyLeavesError = true}, 0,
         concat({diskBufferLookup(), {kCopy, "CFRelease err1", kPurge, kDlclose}})},
        {"purge returns 1", noChange, {.purgeResult = 1}, -1, diskBufferPurgeFails()},
        {"purge returns a negative value", noChange, {.purgeResult = -1}, -1, diskBufferPurgeFails()},
        {"purge returns 256: all 32 bits count", noChange, {.purgeResult = 256}, -1, diskBufferPurgeFails()},
        {"purge fails and leaves an error", noChange, {.purgeResult = INT32_MIN, .purgeLeavesError = true}, -1,
         concat({diskBufferLookup(), {kCopy, kPurge, kPurgeFailLine, "CFRelease err2", kDlclose}})},
        {"purge succeeds but leaves an error", noChange, {.purgeLeavesError = true}, 0,
         concat({diskBufferLookup(), {kCopy, kPurge, "CFRelease err2", kDlclose}})},
        {"both calls leave an error", noChange, {.copyLeavesError = true, .purgeLeavesError = true}, 0,
         concat({diskBufferLookup(), {kCopy, "CFRelease err1", kPurge, "CFRelease err2", kDlclose}})},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The order matters: the reset forgets the plug-in's objects and symbols, so installing
        // has to come after it, and both setups must be in place before the purge runs.
        fake::reset();
        row.arrange(fake::script());
        fake_core_profile::install(row.plugin);

        EXPECT_EQ(purgeRamByCoreProfile(), row.result);
        // Compares the complete sequence, so an extra, missing or reordered call fails the row
        // even when the result is right.
        EXPECT_EQ(expected::meaningful(fake::calls()), row.calls);
    }
}

// Unlike the plug-in route, which turns each nonzero purge result into -1, this one must hand back
// the value as it came: 7 stays 7.
TEST_F(DiskBufferPurgeTest, SyscallPurgeReturnsTheCallsResultUnchanged) {
    for (const long result : {0L, -1L, 7L}) {
        SCOPED_TRACE(result);
        fake::reset();
        // Set after the reset, which restores the default script.
        fake::script().syscallResult = result;

        EXPECT_EQ(purgeRamBySyscall(), result);
        // Exactly one entry: no retry and no other step, whether the call reports 0, -1 or 7.
        EXPECT_EQ(expected::meaningful(fake::calls()), Calls{"syscall 455"});
    }
}

}  // namespace
