// Skipping a test that cannot run here, always with the reason: a skip without
// one reads like a pass in the log.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "memory_cgroup.h"

// Skips the test unless the condition holds; the reason follows with <<:
//   SKIP_UNLESS(filled.group) << filled.whyNot;
#define SKIP_UNLESS(condition) \
    if (condition) {           \
    } else                     \
        GTEST_SKIP()

// Declares `group`, a memory cgroup of the test's own limited to limitBytes,
// or skips the test with the reason there is none (not root, no controller).
#define MEMORY_CGROUP_OR_SKIP(group, limitBytes)                                           \
    std::string group##WhyNot;                                                             \
    const auto group = ::test_support::MemoryCgroup::create((limitBytes), group##WhyNot); \
    SKIP_UNLESS(group) << group##WhyNot
