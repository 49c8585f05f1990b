// Whether the kernel frees pages lazily, found
// on a page of the probe's own, and the arena's policy where it does not: no
// arena.
#include <sys/mman.h>

#include <cerrno>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "arena/lazy_free_probe.h"
#include "platform.h"

namespace {

using platform::LazyFreeSupport;

// Fails the way madvise does for advice it does not know, with -1 and EINVAL, and leaves the page
// as it was.
int refusedAsBefore4_5(void* /*start*/, std::size_t /*bytes*/) {
    errno = EINVAL;
    return -1;
}

// 4.5 to 4.11 without swap: MADV_FREE does what MADV_DONTNEED does.
int freedAtOnceAsBefore4_12(void* start, std::size_t bytes) {
    return ::madvise(start, bytes, MADV_DONTNEED);
}

// The kernel's reclaim takes the page in the moment between advice and look, once.
int reclaimedOnceThenLazy(void* start, std::size_t bytes) {
    // The count is static, so it lasts for the whole process: call 0 drops the page at once, call
    // 1 and later ones advise MADV_FREE. The expected answer is lazy, so one lost page must not
    // settle the verdict.
    static int calls = 0;
    return ::madvise(start, bytes, calls++ == 0 ? MADV_DONTNEED : MADV_FREE);
}

// Turns the answer into a word, so that a failed EXPECT_STREQ prints "lazy" against "refused"
// instead of raw enum values.
const char* nameOf(LazyFreeSupport support) {
    switch (support) {
        case LazyFreeSupport::lazy:
            return "lazy";
        case LazyFreeSupport::refused:
            return "refused";
        case LazyFreeSupport::immediate:
            return "immediate";
    }
    // Reached only by a value outside the three cases above.
    return "?";
}

struct ProbeCase {
    std::string name;
    platform::LazyFreeAdvice advise;
    LazyFreeSupport expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase.
void PrintTo(const ProbeCase& probeCase, std::ostream* out) {
    *out << probeCase.name;
}

class LazyFreeProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(LazyFreeProbe, TellsWhatTheKernelDid) {
    EXPECT_STREQ(nameOf(platform::probeLazyFree(GetParam().advise)), nameOf(GetParam().expected));
}

// The first row gives real advice and so depends on the running kernel; the others script theirs.
// Names become test name suffixes and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Arena, LazyFreeProbe,
    ::testing::Values(ProbeCase{"ThisKernel", platform::adviseLazyFree, LazyFreeSupport::lazy},
                      ProbeCase{"Refused", refusedAsBefore4_5, LazyFreeSupport::refused},
                      ProbeCase{"FreedAtOnce", freedAtOnceAsBefore4_12, LazyFreeSupport::immediate},
                      ProbeCase{"ReclaimedOnceThenLazy", reclaimedOnceThenLazy, LazyFreeSupport::lazy}),
    [](const auto& info) { return info.param.name; });

struct PolicyCase {
    std::string name;
    platform::LazyFreeProbe probe;
    bool arenaMade;
};

void PrintTo(const PolicyCase& policyCase, std::ostream* out) {
    *out << policyCase.name;
}

class LazyFreePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(LazyFreePolicy, MakesAnArenaOnlyWhereFreeingIsLazy) {
    // Declared before the zone, so it is in place when the zone is created and outlives it.
    const platform::ScopedLazyFreeProbe probe(GetParam().probe);
    platform::ZoneHandle zone(platform::malloc_create_zone(2 << 20, 0));
    // For refused and immediate freeing a null zone is the expected result.
    EXPECT_EQ(zone != nullptr, GetParam().arenaMade);
}

INSTANTIATE_TEST_SUITE_P(
    Arena, LazyFreePolicy,
    ::testing::Values(PolicyCase{"Lazy", [] { return LazyFreeSupport::lazy; }, true},
                      PolicyCase{"Refused", [] { return LazyFreeSupport::refused; }, false},
                      PolicyCase{"FreedAtOnce", [] { return LazyFreeSupport::immediate; }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
