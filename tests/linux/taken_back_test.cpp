// One round of asking again for a finished block's taken pages, with a
// scripted kernel: only stretches with pages gone are faulted in and advised
// again, the pages that were gone are counted, a refused populate falls back
// to a zero byte in each gone page alone, and a block the kernel will not show
// is not asked for blindly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "arena/taken_back.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kStretch = 4 * kPage;

// Which pages of the block are gone, and what the kernel was asked.
struct Script {
    std::vector<bool> gone;
    bool populateRefused = false;
    bool residencyRefused = false;
    std::byte* block = nullptr;
    std::vector<std::string> calls;
};
Script gScript;

std::string range(void* start, std::size_t bytes) {
    const auto offset = static_cast<std::size_t>(static_cast<std::byte*>(start) - gScript.block);
    return std::to_string(offset / kPage) + "+" + std::to_string(bytes / kPage);
}

int scriptedResidency(void* start, std::size_t bytes, unsigned char* pages) {
    if (gScript.residencyRefused) {
        errno = EPERM;
        return -1;
    }
    const auto first = static_cast<std::size_t>(static_cast<std::byte*>(start) - gScript.block) / kPage;
    for (std::size_t page = 0; page < bytes / kPage; ++page) {
        pages[page] = gScript.gone[first + page] ? 0 : 1;
    }
    return 0;
}

int scriptedPopulate(void* start, std::size_t bytes) {
    gScript.calls.push_back("populate " + range(start, bytes));
    if (gScript.populateRefused) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int scriptedAdvice(void* start, std::size_t bytes) {
    gScript.calls.push_back("advise " + range(start, bytes));
    return 0;
}

TEST(TakenBack, AsksAgainOnlyForStretchesWithPagesGone) {
    struct Case {
        const char* why;
        std::vector<bool> gone;  // per page, 3 stretches of 4 pages
        bool populateRefused;
        bool residencyRefused;
        std::size_t askedPages;
        std::vector<std::string> calls;
    };
    const bool o = false;
    const bool X = true;
    const std::vector<Case> cases = {
        {"nothing gone: nothing asked", {o, o, o, o, o, o, o, o, o, o, o, o}, false, false, 0, {}},
        {"one page of the middle stretch",
         {o, o, o, o, o, X, o, o, o, o, o, o},
         false,
         false,
         1,
         {"populate 4+4", "advise 4+4"}},
        {"the first and the last stretch whole",
         {X, X, X, X, o, o, o, o, X, X, X, X},
         false,
         false,
         8,
         {"populate 0+4", "advise 0+4", "populate 8+4", "advise 8+4"}},
        {"populate refused (before 5.14): still marked", {o, X, o, X, o, o, o, o, o, o, o, o}, true, false, 2,
         {"populate 0+4", "advise 0+4"}},
        {"the kernel shows nothing: nothing asked", {X, X, X, X, X, X, X, X, X, X, X, X}, false, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> memory(12 * kPage + kPage);
        auto* block = reinterpret_cast<std::byte*>(memory.data());
        gScript = Script{c.gone, c.populateRefused, c.residencyRefused, block, {}};
        for (std::size_t page = 0; page < 12; ++page) {
            memory[page * kPage] = 7;  // what a page still resident holds
        }
        const platform::TakenBackKernel kernel{scriptedResidency, scriptedPopulate, scriptedAdvice};
        EXPECT_EQ(platform::askAgainForTakenPages(block, 12 * kPage, kStretch, kPage, kernel), c.askedPages * kPage);
        EXPECT_EQ(gScript.calls, c.calls);
        // The fallback writes a zero into gone pages only: what is resident is never changed.
        for (std::size_t page = 0; page < 12; ++page) {
            const unsigned char expected = c.populateRefused && c.gone[page] && !c.residencyRefused ? 0 : 7;
            EXPECT_EQ(memory[page * kPage], expected) << "page " << page;
        }
    }
}

}  // namespace
