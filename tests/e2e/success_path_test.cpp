// The first way succeeds: ramsweep presses on the memory of a cgroup the test
// made, gives it back, and exits 0 without a word, whatever its arguments.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "e2e_environment.h"
#include "filled_cgroup.h"
#include "skip.h"

namespace e2e {
namespace {

constexpr std::uint64_t kLimitBytes = 256 * kMiB;
constexpr Contents kHalfCache{"cache", 0.5, 0.0};  // 128 MiB

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
};

std::vector<std::string> thousandArguments() {
    std::vector<std::string> arguments;
    for (int i = 0; i < 1000; ++i) {
        arguments.push_back("--argument-" + std::to_string(i));
    }
    return arguments;
}

const ArgumentsCase kArgumentCases[] = {
    {"None", {}},
    {"Help", {"--help"}},
    {"UnknownOption", {"-x"}},
    {"OptionsAndSeparators", {"--version", "-h", "--", "-", "-v=3"}},
    {"EmptyString", {""}},
    {"ThousandArguments", thousandArguments()},
    {"NotUtf8", {"\xff\xfe", "\xc3\x28", "\x80" "abc", "\xed\xa0\x80"}},
    // execve takes at most 128 KiB per argument (MAX_ARG_STRLEN).
    {"LongArgument", {std::string(100'000, 'a')}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArgumentsCase& argumentsCase, std::ostream* out) {
    *out << argumentsCase.name;
}

class SuccessPath : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(SuccessPath, ExitsZeroWithNoOutputWhateverTheArguments) {
    const FilledCgroup filled = fillCgroup(kLimitBytes, kHalfCache);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const test_support::MemoryCgroup* group = filled.group.get();
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    ChildSpec spec;
    spec.executable = kRamsweepPath;
    spec.arguments = GetParam().arguments;
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {dropCaches.bindMount()};
    const ProcessOutcome outcome = runChild(spec);

    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "");
    // The plug-in would have written here had the first way failed.
    EXPECT_EQ(dropCaches.writtenText(), "") << "the disk-buffer way ran: the first way failed silently";
    EXPECT_EQ(group->oomKillCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arguments, SuccessPath, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
