// purgeRamByCoreProfile through the real Linux layer, against test plug-ins
// staged where ramsweep looks for its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "held_test_plugin.h"
#include "loader_stage.h"
#include "platform.h"
#include "ramsweep.h"

namespace fs = std::filesystem;
using namespace loader_test;

namespace {

constexpr const char* kCopyFailLine = "[err] pCPCopyCurrentMacOSX fail";
constexpr const char* kPurgeFailLine = "[err] CPOSXPurgeAllDiskBuffers fail";

// Checks that `captured` is exactly one log line ending in `text`, or
// nothing when text is empty.
void expectLogged(const std::string& captured, const std::string& text) {
    if (text.empty()) {
        EXPECT_EQ(captured, "");
        return;
    }
    EXPECT_EQ(captured.find('\n'), captured.size() - 1) << "not exactly one line: " << captured;
    EXPECT_TRUE(captured.ends_with("] " + text + "\n")) << captured;
    EXPECT_TRUE(captured.find(" ramsweep[") != std::string::npos) << captured;
}

struct PurgeOutcome {
    std::int32_t status;
    std::string log;
};

PurgeOutcome purgeCapturingLog() {
    StderrCapture capture;
    const std::int32_t status = purgeRamByCoreProfile();
    return {status, capture.finish()};
}

class CoreProfilePurge : public ::testing::Test {
protected:
    void SetUp() override { resetStage(); }
    void TearDown() override {
        // Every way out of the purge closes what it opened: once the test's
        // own handle is gone, nothing may keep the plug-in loaded.
        EXPECT_FALSE(isLoaded(stagedPluginPath())) << "the plug-in was not dlclosed";
        resetStage();
    }
};

// A plug-in that loads and answers as the case says; the test holds its own
// handle on the same file to set the answers and read what happened.
TEST_F(CoreProfilePurge, FollowsWhatThePluginAnswers) {
    struct Case {
        const char* name;
        TestPluginBehaviour behaviour;
        std::int32_t expectedStatus;
        const char* expectedLine;
        int expectedPurgeCalls;
        int expectedErrorReleases;
    };
    const Case cases[] = {
        {"purge succeeds", {0, 0, 0, 0}, 0, "", 1, 0},
        {"first call fails and leaves an error", {1, 1, 0, 0}, -1, kCopyFailLine, 0, 1},
        {"first call fails without an error", {1, 0, 0, 0}, -1, kCopyFailLine, 0, 0},
        {"first call succeeds but leaves an error", {0, 1, 0, 0}, 0, "", 1, 1},
        {"purge fails and leaves an error", {0, 0, 1, 1}, -1, kPurgeFailLine, 1, 1},
        {"purge fails with a negative value", {0, 0, -5, 0}, -1, kPurgeFailLine, 1, 0},
        {"purge succeeds but leaves an error", {0, 0, 0, 1}, 0, "", 1, 1},
        {"both calls leave errors, purge fails", {0, 1, -1, 1}, -1, kPurgeFailLine, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stagePlugin(TEST_PLUGIN_FULL);
        HeldTestPlugin held(stagedPluginPath());
        ASSERT_TRUE(held.isOpen());
        held.configure(c.behaviour);

        const PurgeOutcome outcome = purgeCapturingLog();

        const TestPluginCounters counters = held.counters();
        held.close();
        EXPECT_EQ(outcome.status, c.expectedStatus);
        expectLogged(outcome.log, c.expectedLine);
        EXPECT_EQ(counters.copyCalls, 1);
        EXPECT_EQ(counters.purgeCalls, c.expectedPurgeCalls);
        EXPECT_EQ(counters.errorReleases, c.expectedErrorReleases);
        EXPECT_EQ(counters.systemReleases, 0) << "the current-system object was released";
        EXPECT_EQ(counters.slotNotClearedOnEntry, 0);
        EXPECT_EQ(counters.foreignSystemPassed, 0);
        EXPECT_FALSE(isLoaded(stagedPluginPath())) << "the plug-in was not dlclosed";
    }
}

// A plug-in without one of the two functions loads, but neither is called.
TEST_F(CoreProfilePurge, MissingSymbolFailsWithoutCallingEither) {
    for (const char* variant : {TEST_PLUGIN_NO_COPY, TEST_PLUGIN_NO_PURGE, TEST_PLUGIN_NO_SYMBOLS}) {
        SCOPED_TRACE(variant);
        stagePlugin(variant);
        HeldTestPlugin held(stagedPluginPath());
        ASSERT_TRUE(held.isOpen());
        held.configure(TestPluginBehaviour{0, 0, 0, 0});

        const PurgeOutcome outcome = purgeCapturingLog();

        const TestPluginCounters counters = held.counters();
        held.close();
        EXPECT_EQ(outcome.status, -1);
        EXPECT_EQ(outcome.log, "");
        EXPECT_EQ(counters.copyCalls, 0);
        EXPECT_EQ(counters.purgeCalls, 0);
        EXPECT_FALSE(isLoaded(stagedPluginPath())) << "the plug-in was not dlclosed";
    }
}

// Whatever stands at the plug-in's place, a failed find or load is -1 and silent.
TEST_F(CoreProfilePurge, NothingLoadableFailsSilently) {
    struct Case {
        const char* name;
        void (*prepare)();
    };
    const Case cases[] = {
        // The search still names <stage>/lib/ramsweep, from the executable's
        // place; only no bundle is found there. A search that names no folder
        // at all is a row of the unit tests' table.
        {"library folder missing on disk, so no bundle", [] { fs::remove_all(stageRoot() / "lib"); }},
        {"no bundle", [] { fs::remove_all(frameworkFolder()); }},
        // dlopen gets a null path and hands back the main program, which
        // defines neither function.
        {"bundle without executable", [] {}},
        {"executable is a folder", [] { makeFolders(stagedPluginPath()); }},
        {"not a shared object", [] { writeFile(stagedPluginPath(), "#!/bin/sh\necho not a plug-in\n"); }},
        {"empty file", [] { writeFile(stagedPluginPath(), ""); }},
        // Loaded with mode 0, which must mean RTLD_NOW: a lazy load would
        // succeed and fail only when the function is called.
        {"unresolved reference", [] { stagePlugin(TEST_PLUGIN_UNRESOLVED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetStage();
        c.prepare();
        const PurgeOutcome outcome = purgeCapturingLog();
        EXPECT_EQ(outcome.status, -1);
        EXPECT_EQ(outcome.log, "");
    }
}

}  // namespace
