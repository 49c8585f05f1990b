// The lock that lets only one pressure purge run at a time on a machine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
        (void)::write(readyFd, &ready, 1);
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

// The probe ramsweep-plan reports with: it must see a purge's hold, never
// create a lock file, and never wait.
TEST(PurgeLockProbe, SeesAHoldWithoutCreatingOrWaiting) {
    char folderTemplate[] = "/tmp/purge-lock-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path folder = folderTemplate;
    const std::string missing = (folder / "missing.lock").string();
    const std::string present = (folder / "present.lock").string();
    const std::string link = (folder / "link.lock").string();
    ASSERT_EQ(::close(::open(present.c_str(), O_RDONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(::symlink(present.c_str(), link.c_str()), 0);

    using State = platform::PurgeLockProbe::State;
    struct Row {
        const char* name;
        std::vector<std::string> paths;
        bool heldByChild;
        State state;
        std::string path;
    };
    const Row rows[] = {
        {"no file anywhere", {missing}, false, State::noLockFile, ""},
        {"the first existing file counts", {missing, present}, false, State::free, present},
        {"a purge holds it", {missing, present}, true, State::heldByAnother, present},
        {"a symbolic link is never followed", {link, present}, false, State::unknown, link},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        pid_t holder = -1;
        if (row.heldByChild) {
            holder = ::fork();
            if (holder == 0) {
                const int fd = ::open(present.c_str(), O_RDONLY);
                const char ready = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
                (void)::write(pipeFds[1], &ready, 1);
                std::this_thread::sleep_for(kChildHold);
                ::_exit(0);
            }
            char ready = 0;
            ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
            ASSERT_EQ(ready, 'y');
        }
        std::vector<const char*> paths;
        for (const std::string& path : row.paths) {
            paths.push_back(path.c_str());
        }

        const auto start = Clock::now();
        const platform::PurgeLockProbe probe = platform::probePurgeLock(paths);
        EXPECT_LT(Clock::now() - start, kChildHold / 4) << "the probe waited";

        EXPECT_EQ(probe.state, row.state);
        EXPECT_EQ(probe.path, row.path);
        EXPECT_FALSE(std::filesystem::exists(missing)) << "the probe created a lock file";
        if (holder > 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        }
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
