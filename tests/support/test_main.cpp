// The tests' entry point: GoogleTest's, in lock folders of the process's own
// (private_lock_folders.h), entered before any thread starts. A failing test
// is told who holds a purge lock then: a run or an arena that waited for one
// fails that way, and the wait itself says nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "private_lock_folders.h"

namespace {

class PurgeLockNote : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) {
            return;
        }
        const std::string holders = test_support::purgeLockHolders();
        if (!holders.empty()) {
            std::fprintf(stderr, "note: a purge lock is held, which a run or an arena of this test waits for: %s\n",
                         holders.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    (void)test_support::enterPrivateLockFolders();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PurgeLockNote);
    return RUN_ALL_TESTS();
}
