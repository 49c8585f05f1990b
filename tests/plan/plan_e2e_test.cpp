// The built ramsweep-plan run as a process: inside a memory cgroup the test
// made it reports that group's limit, and it changes nothing there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "e2e_environment.h"
#include "memory_cgroup.h"
#include "page_cache.h"
#include "plan_json.h"
#include "sparse_file.h"

namespace e2e {
namespace {

constexpr const char* kPlanPath = RAMSWEEP_PLAN_BINARY;
constexpr std::uint64_t kLimitBytes = 256 * kMiB;
constexpr std::uint64_t kCacheBytes = 96 * kMiB;
// What starting the program costs the group at most: its stack, heap and the
// page tables, not a byte to press with.
constexpr std::uint64_t kMostChargedBytes = 8 * kMiB;

std::optional<std::uint64_t> fileNumber(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) {
        return value;
    }
    return std::nullopt;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

TEST(PlanInCgroup, ReportsTheGroupsLimitAndTakesNothing) {
    if (kBuiltWithSanitizers) {
        GTEST_SKIP() << "a sanitizer's shadow memory is charged to the group at start-up";
    }
    std::string whyNot;
    const auto group = test_support::MemoryCgroup::create(kLimitBytes, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    if (group->version() != test_support::MemoryCgroup::Version::v1) {
        GTEST_SKIP() << "the peak of the group's usage is read from cgroup v1's memory.max_usage_in_bytes";
    }
    const test_support::SparseFile cache(kCacheBytes);
    ASSERT_TRUE(readIntoPageCache(cache, *group));
    const auto cacheBefore = group->cacheBytes();
    const auto usageBefore = group->usageBytes();
    ASSERT_TRUE(cacheBefore && usageBefore);
    // The peak from here on is the plan's own.
    ASSERT_TRUE(writeFile(group->path() + "/memory.max_usage_in_bytes", "0"));

    ChildSpec spec;
    spec.executable = kPlanPath;
    spec.arguments = {"--json"};
    spec.cgroupProcsFile = group->procsFile();
    const ProcessOutcome outcome = runChild(spec, std::chrono::seconds(30));
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    const std::string& json = outcome.standardOutput;

    EXPECT_EQ(jsonMember(json, "limit_bytes"), std::to_string(kLimitBytes)) << json;
    EXPECT_EQ(jsonMember(json, "version"), "\"0.1.0\"") << json;
    const auto groupName = group->path().substr(group->path().rfind('/'));
    EXPECT_NE(json.find(groupName + "\",\"version\":\"v1\""), std::string::npos) << json;
    EXPECT_EQ(jsonMember(json, "group_finding"), "\"limited\"") << json;
    EXPECT_EQ(jsonMember(json, "why_no_group"), "null") << json;
    // The group holds 96 MiB of cache in 256 MiB: a demand of at least a page, at most the limit.
    const auto demand = jsonMember(json.substr(json.find("\"demand\":")), "bytes");
    ASSERT_TRUE(demand) << json;
    EXPECT_GT(std::stoull(*demand), 0u) << json;
    EXPECT_LE(std::stoull(*demand), kLimitBytes) << json;

    const auto peak = fileNumber(group->path() + "/memory.max_usage_in_bytes");
    ASSERT_TRUE(peak);
    EXPECT_LE(*peak, *usageBefore + kMostChargedBytes) << "the plan took memory in the group";
    const auto cacheAfter = group->cacheBytes();
    ASSERT_TRUE(cacheAfter);
    EXPECT_GE(*cacheAfter + kMiB, *cacheBefore) << "the plan evicted the group's cache";
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// --run runs the ramsweep beside ramsweep-plan once in the group and says
// which way worked: the pressure purge, or, with an address space too small
// for its arena, the disk-buffer way (the group's reclaim on cgroup v2; on
// v1 it fails with its line and only the last check works). Never the host.
// And it says what went: in a group sized close to its cache the demand's
// band takes all of inactive memory and the cache goes; in a group with room
// for the cache the band asks for free memory alone, nothing goes, and the
// report says a user would not notice.
TEST(PlanInCgroup, RunReportsTheWayThatWorkedAndTheGroupsCache) {
    if (kBuiltWithSanitizers) {
        GTEST_SKIP() << "a sanitizer's shadow memory cannot be reserved under RLIMIT_AS, and it is charged to the "
                        "group and shrinks the purge";
    }
    struct Row {
        const char* name;
        std::uint64_t limitBytes;
        bool arenaRefused;
    };
    const Row rows[] = {
        {"pressure purge, room for the cache", kLimitBytes, false},
        {"pressure purge, sized close to the cache", 120 * kMiB, false},
        {"arena refused", kLimitBytes, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string whyNot;
        const auto group = test_support::MemoryCgroup::create(row.limitBytes, whyNot);
        if (!group) {
            GTEST_SKIP() << whyNot;
        }
        const bool onV1 = group->version() == test_support::MemoryCgroup::Version::v1;
        const test_support::SparseFile cache(kCacheBytes);
        ASSERT_TRUE(readIntoPageCache(cache, *group));

        ChildSpec spec;
        spec.executable = kPlanPath;
        spec.arguments = {"--run", "--json"};
        spec.cgroupProcsFile = group->procsFile();
        if (row.arenaRefused) {
            spec.addressSpaceLimitBytes = 64 * kMiB;
        }
        const ProcessOutcome outcome = runChild(spec, kRunBound);
        ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
        const std::string& json = outcome.standardOutput;
        const char* expectedWay = !row.arenaRefused ? "\"pressure purge\""
                                  : onV1            ? "\"memory check only\""
                                                    : "\"disk buffers: group reclaim\"";
        EXPECT_EQ(jsonMember(json, "way_taken"), expectedWay) << json;
        EXPECT_EQ(jsonMember(json, "exit_status"), "0") << json;
        EXPECT_EQ(jsonMember(json, "host_cache_drops"), "0") << json;
        EXPECT_NE(json.find("\"before\":{\"program\":\"ramsweep-plan\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"cache\":{\"scope\":\"group\""), std::string::npos) << json;
        EXPECT_EQ(json.find("CPOSXPurgeAllDiskBuffers fail") != std::string::npos, row.arenaRefused && onV1) << json;

        const auto before = jsonMember(json, "cache_before_bytes");
        const auto evicted = jsonMember(json, "evicted_bytes");
        const auto share = jsonMember(json, "evicted_share");
        ASSERT_TRUE(before && evicted && share && *evicted != "null") << json;
        EXPECT_GE(std::stoull(*before), kCacheBytes * 9 / 10) << json;  // the cache read in, give or take a page
        const bool cacheGoes = row.arenaRefused ? !onV1 : row.limitBytes < kLimitBytes;
        EXPECT_EQ(jsonMember(json, "noticeable"), cacheGoes ? "true" : "false") << json;
        if (cacheGoes) {
            EXPECT_GE(std::stod(*share), 0.5) << json;
        } else {
            EXPECT_LT(std::stoull(*evicted), 16 * kMiB) << json;
        }
        EXPECT_EQ(group->oomKillCount(), 0u);
    }
}

// Whether this process's mounts are its own, apart from its parent's (the
// tests' private lock folders), so that a lock it holds stalls no run of the
// machine.
bool inPrivateMounts() {
    char own[64] = {};
    char parents[64] = {};
    const std::string parent = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
    return ::readlink("/proc/self/ns/mnt", own, sizeof own - 1) > 0 &&
           ::readlink(parent.c_str(), parents, sizeof parents - 1) > 0 && std::string(own) != parents;
}

// With another process holding the shared lock, the plan names it, and a
// run waits for it, says so, and the report tells how long it waited.
TEST(PlanInCgroup, NamesTheLocksHolderAndReportsTheRunsWait) {
    if (!inPrivateMounts()) {
        GTEST_SKIP() << "the tests share the machine's lock folders: holding the lock would stall its runs";
    }
    std::string whyNot;
    const auto group = test_support::MemoryCgroup::create(kLimitBytes, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    constexpr auto kHold = std::chrono::milliseconds(2500);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open("/run/lock/ramsweep.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        const char held = fd >= 0 && ::fchmod(fd, 0644) == 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        std::this_thread::sleep_for(kHold);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(held, 'y');

    ChildSpec look;
    look.executable = kPlanPath;
    look.arguments = {"--json"};
    const ProcessOutcome plan = runChild(look, kRunBound);
    ChildSpec run = look;
    run.arguments = {"--run", "--json"};
    run.cgroupProcsFile = group->procsFile();
    const ProcessOutcome report = runChild(run, kRunBound);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);

    ASSERT_TRUE(plan.exited && plan.exitCode == 0) << describe(plan);
    EXPECT_EQ(jsonMember(plan.standardOutput, "holder_pid"), std::to_string(holder)) << plan.standardOutput;
    ASSERT_TRUE(report.exited && report.exitCode == 0) << describe(report);
    const std::string& json = report.standardOutput;
    const auto waited = jsonMember(json, "lock_wait\":{\"seconds");
    ASSERT_TRUE(waited) << json;
    EXPECT_GE(std::stod(*waited), 1.0) << json;
    EXPECT_EQ(jsonMember(json, "gave_up"), "false") << json;
    EXPECT_EQ(jsonMember(json, "holder_pid"), std::to_string(holder)) << json;
    EXPECT_EQ(group->oomKillCount(), 0u);
}

// A group of the test's own below the limited one, removed (empty) when the
// object goes, before the limited group is.
class ChildGroup {
public:
    ChildGroup(const test_support::MemoryCgroup& parent, const std::string& name) : path_(parent.path() + "/" + name) {
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~ChildGroup() {
        if (made_) {
            ::rmdir(path_.c_str());
        }
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    bool made() const { return made_; }
    std::string procsFile() const { return path_ + "/cgroup.procs"; }

private:
    std::string path_;
    bool made_ = false;
};

// A container below a limited parent it cannot see (a cgroup namespace of its
// own, the memory controller mounted afresh): the parent's other groups use
// its room unseen, so the plan calls the room unknown instead of taking the
// parent's limit less the container's usage for it, and never says a run
// evicts nothing.
TEST(PlanInCgroup, CallsTheRoomBelowAHiddenParentUnknown) {
    std::string whyNot;
    const auto parent = test_support::MemoryCgroup::create(kLimitBytes, whyNot);
    if (!parent) {
        GTEST_SKIP() << whyNot;
    }
    const ChildGroup container(*parent, "container");
    ASSERT_TRUE(container.made());
    const bool v1 = parent->version() == test_support::MemoryCgroup::Version::v1;
    ChildSpec spec;
    spec.executable = kPlanPath;
    spec.cgroupProcsFile = container.procsFile();
    spec.cgroupView = CgroupView::kNewNamespaceFreshMount;
    spec.freshCgroupMount = {parent->mountPoint(), v1 ? "cgroup" : "cgroup2", v1 ? "memory" : ""};
    const ProcessOutcome outcome = runChild(spec, kRunBound);
    ASSERT_EQ(outcome.setupError, "");
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    const std::string& text = outcome.standardOutput;
    EXPECT_NE(text.find("\nroom            unknown: the groups above "), std::string::npos) << text;
    EXPECT_EQ(text.find("evicts nothing"), std::string::npos) << text;
    spec.arguments = {"--json"};
    const ProcessOutcome json = runChild(spec, kRunBound);
    const auto room = jsonMember(json.standardOutput, "room_unknown");
    ASSERT_TRUE(room) << json.standardOutput;
    EXPECT_NE(*room, "null") << json.standardOutput;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* standardOutputStart;  // "" for empty
    const char* standardErrorStart;
};

const CommandLineCase kCommandLineCases[] = {
    {"Help", {"--help"}, 0, "usage: ramsweep-plan [--run] [--json] [--help] [--version]\n", ""},
    {"Version", {"--version"}, 0, "ramsweep-plan 0.1.0\n", ""},
    {"UnknownOption", {"--purge"}, 2, "", "ramsweep-plan: unknown argument '--purge'\nusage: ramsweep-plan"},
    {"UnknownAfterJson", {"--json", "-x"}, 2, "", "ramsweep-plan: unknown argument '-x'\nusage: ramsweep-plan"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& row, std::ostream* out) {
    *out << row.name;
}

class PlanCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(PlanCommandLine, ExitsAndPrintsAsDocumented) {
    const CommandLineCase& row = GetParam();
    ChildSpec spec;
    spec.executable = kPlanPath;
    spec.arguments = row.arguments;
    const ProcessOutcome outcome = runChild(spec, std::chrono::seconds(30));
    ASSERT_TRUE(outcome.exited) << describe(outcome);
    EXPECT_EQ(outcome.exitCode, row.exitCode) << describe(outcome);
    EXPECT_EQ(outcome.standardOutput.rfind(row.standardOutputStart, 0), 0u) << describe(outcome);
    EXPECT_EQ(outcome.standardError.rfind(row.standardErrorStart, 0), 0u) << describe(outcome);
    if (*row.standardOutputStart == '\0') {
        EXPECT_EQ(outcome.standardOutput, "");
    }
    if (*row.standardErrorStart == '\0') {
        EXPECT_EQ(outcome.standardError, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, PlanCommandLine, ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
