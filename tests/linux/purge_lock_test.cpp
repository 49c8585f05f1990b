// The lock that lets only one pressure purge run at a time on a machine.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "purge_lock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kChildHold = 400ms;

// A child process that takes the lock, says so through the pipe, holds it for
// kChildHold and exits (which releases it).
pid_t startHolder(int readyFd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const platform::PurgeLock lock;
        const char ready = lock.held() ? 'y' : 'n';
        (void)!::write(readyFd, &ready, 1);  // a lost byte fails the parent's read
        std::this_thread::sleep_for(kChildHold);
        ::_exit(0);
    }
    return pid;
}

TEST(PurgeLock, ASecondProcessWaitsUntilTheFirstLetsGo) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = startHolder(pipeFds[1]);
    ASSERT_GT(holder, 0);
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    const auto start = Clock::now();
    const platform::PurgeLock lock;
    const auto waited = Clock::now() - start;

    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_TRUE(lock.held());
    // Well above scheduling noise, and bounded by the holder's lifetime.
    EXPECT_GE(waited, kChildHold / 2);
}

TEST(PurgeLock, ArenasOfOneProcessShareItsHold) {
    const platform::PurgeLock first;
    const auto start = Clock::now();
    const platform::PurgeLock second;
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(second.held());
    EXPECT_LT(Clock::now() - start, 100ms);
}

TEST(PurgeLock, RootsLockFileIsOneNoOtherUserCanOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "root's lock file is only used when running as root";
    }
    const platform::PurgeLock lock;
    struct stat status {};
    ASSERT_EQ(::lstat("/run/ramsweep.lock", &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 077, 0u) << "group or others could open it and stall root's purges";
}

}  // namespace
