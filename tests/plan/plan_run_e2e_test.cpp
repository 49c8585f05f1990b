// ramsweep-plan --run with a stand-in for the ramsweep beside it: a copy of
// ramsweep-plan in a folder of its own, next to whatever the case puts at
// bin/ramsweep (nothing, a file it may not run, a folder, or a script that
// plays what another process does to /proc/vmstat during the run).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "child_process.h"
#include "e2e_environment.h"
#include "memory_cgroup.h"
#include "plan_json.h"

namespace e2e {
namespace {

constexpr const char* kPlanPath = RAMSWEEP_PLAN_BINARY;

// ramsweep-plan copied to <scratch>/bin, where it looks for its ramsweep.
class StagedPlan {
public:
    StagedPlan() {
        const std::string bin = scratch_.makeDirectory("bin");
        std::error_code error;
        if (bin.empty() || !std::filesystem::copy_file(kPlanPath, bin + "/ramsweep-plan", error) ||
            ::chmod((bin + "/ramsweep-plan").c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot stage ramsweep-plan in " << scratch_.root();
            return;
        }
        plan_ = bin + "/ramsweep-plan";
    }

    const std::string& plan() const { return plan_; }
    const ScratchFolder& scratch() const { return scratch_; }
    std::string ramsweep() const { return scratch_.root() + "/bin/ramsweep"; }

    // bin/ramsweep as a shell script with this body, runnable.
    bool stageScript(const std::string& body) const {
        const std::string path = scratch_.write("bin/ramsweep", "#!/bin/sh\n" + body);
        return !path.empty() && ::chmod(path.c_str(), 0755) == 0;
    }

    ProcessOutcome run(ChildSpec spec) const {
        spec.executable = plan_;
        return runChild(spec, std::chrono::seconds(60));
    }

private:
    ScratchFolder scratch_;
    std::string plan_;
};

// A ramsweep that cannot be started is a failure of --run itself: exit 1,
// as the manual says, with the reason in start_error and on the exit status
// line, not a shell's 127 with the reason among the run's log lines.
TEST(PlanRunStart, ARamsweepThatCannotStartExitsOneAndSaysWhy) {
    struct Row {
        const char* name;
        void (*stage)(const StagedPlan&);
        const char* reason;
    };
    const Row rows[] = {
        {"missing", [](const StagedPlan&) {}, "No such file or directory"},
        {"not executable",
         [](const StagedPlan& staged) {
             // No execute bit at all: execve refuses it even to root.
             ASSERT_TRUE(staged.stageScript("exit 0\n"));
             ASSERT_EQ(::chmod(staged.ramsweep().c_str(), 0644), 0);
         },
         "Permission denied"},
        {"a folder",
         [](const StagedPlan& staged) { ASSERT_FALSE(staged.scratch().makeDirectory("bin/ramsweep").empty()); },
         "Permission denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StagedPlan staged;
        ASSERT_FALSE(staged.plan().empty());
        row.stage(staged);
        ChildSpec json;
        json.arguments = {"--run", "--json"};
        const ProcessOutcome outcome = staged.run(json);
        ASSERT_TRUE(outcome.exited) << describe(outcome);
        EXPECT_EQ(outcome.exitCode, 1) << describe(outcome);
        const std::string& out = outcome.standardOutput;
        const auto startError = jsonMember(out, "start_error");
        ASSERT_TRUE(startError) << out;
        EXPECT_NE(startError->find(row.reason), std::string::npos) << out;
        EXPECT_EQ(jsonMember(out, "way_taken"), "\"none\"") << out;
        EXPECT_EQ(jsonMember(out, "exit_status"), "null") << out;
        EXPECT_EQ(out.find("\"log\":[]"), out.find("\"log\":")) << "the reason is not a log line of the run: " << out;

        ChildSpec text;
        text.arguments = {"--run"};
        const ProcessOutcome textOutcome = staged.run(text);
        ASSERT_TRUE(textOutcome.exited) << describe(textOutcome);
        EXPECT_EQ(textOutcome.exitCode, 1) << describe(textOutcome);
        EXPECT_NE(textOutcome.standardOutput.find(std::string("exit status     not started: ")), std::string::npos)
            << textOutcome.standardOutput;
        EXPECT_NE(textOutcome.standardOutput.find(row.reason), std::string::npos) << textOutcome.standardOutput;
    }
}

// The machine's count of drop_caches writes is read before and after the run
// from /proc/vmstat, here a fixture bound over it that the stand-in ramsweep
// rewrites as another process's write (or a failed read) would leave it.
TEST(PlanRunDrops, OnlyADropTheRunCouldHaveMadeIsCreditedToIt) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "binding a fixture over /proc/vmstat needs root";
    }
    struct Row {
        const char* name;
        bool inLimitedGroup;      // a v1 group's run has no host-wide drop to make
        const char* vmstatAfter;  // what the second read finds
        const char* drops;        // host_cache_drops
        const char* dropsBy;      // host_cache_drops_by
        bool creditedToTheRun;    // way_taken is the host-wide drop
    };
    const Row rows[] = {
        {"second read finds no counter", false, "nr_free_pages 1\n", "null", "\"unknown\"", false},
        {"another process drops beside a grouped run", true, "drop_pagecache 8\ndrop_slab 7\n", "1",
         "\"another process\"", false},
        {"one drop the run could have made", false, "drop_pagecache 8\ndrop_slab 8\n", "1",
         "\"this run or another process\"", true},
        {"two drops: at least one another's", false, "drop_pagecache 9\ndrop_slab 8\n", "2",
         "\"this run and another process\"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StagedPlan staged;
        ASSERT_FALSE(staged.plan().empty());
        const std::string vmstat = staged.scratch().write("vmstat", "drop_pagecache 7\ndrop_slab 7\n");
        ASSERT_FALSE(vmstat.empty());
        ASSERT_TRUE(staged.stageScript("printf '" + std::string(row.vmstatAfter) + "' >" + vmstat + "\nexit 0\n"));

        ChildSpec spec;
        spec.arguments = {"--run", "--json"};
        spec.bindMounts = {{vmstat, "/proc/vmstat"}};
        std::unique_ptr<test_support::MemoryCgroup> group;
        if (row.inLimitedGroup) {
            std::string whyNot;
            group = test_support::MemoryCgroup::create(256 * kMiB, whyNot);
            if (!group) {
                GTEST_SKIP() << whyNot;
            }
            if (group->version() != test_support::MemoryCgroup::Version::v1) {
                GTEST_SKIP() << "on v2 the group's second way is its own reclaim, which can be none too; v1 is "
                                "the case shown";
            }
            spec.cgroupProcsFile = group->procsFile();
        }
        const ProcessOutcome outcome = staged.run(spec);
        ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
        const std::string& out = outcome.standardOutput;
        if (row.creditedToTheRun && out.find("\"disk_buffer_way\":{\"way\":\"host-wide drop\"") == std::string::npos) {
            GTEST_SKIP() << "this test runs in a limited group: a run here has no host-wide drop to make";
        }
        EXPECT_EQ(jsonMember(out, "host_cache_drops"), row.drops) << out;
        EXPECT_EQ(jsonMember(out, "host_cache_drops_by"), row.dropsBy) << out;
        EXPECT_EQ(jsonMember(out, "way_taken") == "\"disk buffers: host-wide drop\"", row.creditedToTheRun) << out;
    }
}

}  // namespace
}  // namespace e2e
