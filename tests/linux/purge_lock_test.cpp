// The lock that lets only one pressure purge run at a time on a machine.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arena/purge_lock.h"
#include "arena/purge_lock_holder.h"
#include "dead_fuse_mount.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kChildHold = 400ms;

// A lock file of the test's own, so that no test contends for the machine's.
class ScratchLock {
public:
    ScratchLock() {
        char folderTemplate[] = "/tmp/ramsweep-lock-XXXXXX";
        if (::mkdtemp(folderTemplate) != nullptr) {
            folder_ = folderTemplate;
        }
        path_ = folder_ + "/ramsweep.lock";
        paths_[0] = path_.c_str();
    }
    ~ScratchLock() { std::filesystem::remove_all(folder_); }
    ScratchLock(const ScratchLock&) = delete;
    ScratchLock& operator=(const ScratchLock&) = delete;

    platform::PurgeLockFiles files() const { return {paths_, false}; }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
    const char* paths_[1] = {};
};

// A child process that takes the lock, says so through the pipe, holds it for
// kChildHold and exits (which releases it).
pid_t startHolder(const ScratchLock& scratch, int readyFd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const platform::PurgeLock lock(scratch.files());
        const char ready = lock.held() ? 'y' : 'n';
        (void)!::write(readyFd, &ready, 1);  // a lost byte fails the parent's read
        std::this_thread::sleep_for(kChildHold);
        ::_exit(0);
    }
    return pid;
}

TEST(PurgeLock, ASecondProcessWaitsUntilTheFirstLetsGo) {
    const ScratchLock scratch;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = startHolder(scratch, pipeFds[1]);
    ASSERT_GT(holder, 0);
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    const auto start = Clock::now();
    const platform::PurgeLock lock(scratch.files());
    const auto waited = Clock::now() - start;

    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_TRUE(lock.held());
    // Well above scheduling noise, and bounded by the holder's lifetime.
    EXPECT_GE(waited, kChildHold / 2);
}

// The holder ramsweep-plan and a waiting run name, from the kernel's table.
TEST(PurgeLockHolder, IsReadFromTheKernelsTableOfLocks) {
    const dev_t device = ::makedev(0xfd, 0x01);
    struct Row {
        const char* name;
        const char* table;
        std::optional<long> holder;
    };
    const Row rows[] = {
        {"the holder's line", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF\n", 4242},
        {"beside other locks", "1: POSIX  ADVISORY  WRITE 17 fd:01:123456 0 EOF\n"
                               "2: FLOCK  ADVISORY  WRITE 99 fd:01:654321 0 EOF\n"
                               "3: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF\n", 4242},
        {"a waiter is no holder", "1: -> FLOCK  ADVISORY  WRITE 5 fd:01:123456 0 EOF\n", std::nullopt},
        {"another device", "1: FLOCK  ADVISORY  WRITE 4242 fd:02:123456 0 EOF\n", std::nullopt},
        // A holder in another pid namespace shows as 0 or -1.
        {"a holder this namespace cannot see", "1: FLOCK  ADVISORY  WRITE 0 fd:01:123456 0 EOF\n", std::nullopt},
        {"junk", "1: FLOCK  ADVISORY  WRITE x42 fd:01:123456 0 EOF\n", std::nullopt},
        {"no line end, no table", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::flockHolderIn(row.table, device, 123456), row.holder);
    }
}

// A run that waits long for the lock says so, with the holder, and how long
// it waited; a run that takes it at once writes nothing.
TEST(PurgeLock, ALongWaitIsToldWithTheHolder) {
    const ScratchLock scratch;
    constexpr auto kLongHold = 1500ms;
    int ready[2];
    int log[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(log), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const platform::PurgeLock lock(scratch.files());
        const char held = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        std::this_thread::sleep_for(kLongHold);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    const pid_t waiter = ::fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        ::dup2(log[1], STDERR_FILENO);
        { const platform::PurgeLock lock(scratch.files()); }
        { const platform::PurgeLock lock(scratch.files()); }  // at once: no line
        ::_exit(0);
    }
    ::close(log[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(log[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    for (const pid_t pid : {holder, waiter}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ::close(log[0]);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_NE(text.find("[PurgeLock] waiting for the purge lock " + scratch.path() + ", held by process " +
                        std::to_string(holder) + "\n"),
              std::string::npos)
        << text;
    const std::string taken = "[PurgeLock] took the purge lock after waiting ";
    const std::size_t at = text.find(taken);
    ASSERT_NE(at, std::string::npos) << text;
    // At least the second after which a wait is told, and about the holder's time.
    EXPECT_GE(std::strtod(text.c_str() + at + taken.size(), nullptr), 1.0) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(PurgeLock, ArenasOfOneProcessShareItsHold) {
    const ScratchLock scratch;
    const platform::PurgeLock first(scratch.files());
    const auto start = Clock::now();
    const platform::PurgeLock second(scratch.files());
    EXPECT_TRUE(first.held());
    EXPECT_TRUE(second.held());
    EXPECT_LT(Clock::now() - start, 100ms);
}

// The one test that takes the machine's own lock, briefly: root's real path.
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

// Root's run and another user's, the machine's own lock files: whichever
// starts second waits until the first lets go (a timer's run as root and a
// user's run would otherwise press on the same free memory at once).
TEST(PurgeLock, RootAndAnotherUserPurgeOneAtATime) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a child as another user needs root";
    }
    struct Outcome {
        bool held = false;
        std::int64_t waitedMs = -1;
    };
    for (const bool userFirst : {true, false}) {
        SCOPED_TRACE(userFirst ? "the user's run first" : "root's run first");
        int go[2];
        int report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        // Forked before this process takes the lock: a child forked while it
        // holds it would share its hold.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char signal = 0;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0 || ::read(go[0], &signal, 1) != 1) {
                ::_exit(3);
            }
            const auto start = Clock::now();
            const platform::PurgeLock lock;
            const Outcome outcome{lock.held(),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()};
            if (::write(report[1], &outcome, sizeof outcome) != sizeof outcome) {
                ::_exit(3);
            }
            std::this_thread::sleep_for(userFirst ? kChildHold : 0ms);
            ::_exit(0);
        }
        Outcome first;
        Outcome second;
        if (userFirst) {
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            ASSERT_EQ(::read(report[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
            const auto start = Clock::now();
            const platform::PurgeLock lock;
            second = {lock.held(), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()};
        } else {
            {
                const platform::PurgeLock lock;
                first.held = lock.held();
                ASSERT_EQ(::write(go[1], "g", 1), 1);
                std::this_thread::sleep_for(kChildHold);
            }
            ASSERT_EQ(::read(report[0], &second, sizeof second), static_cast<ssize_t>(sizeof second));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (const int fd : {go[0], go[1], report[0], report[1]}) {
            ::close(fd);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not run as user nobody";
        EXPECT_TRUE(first.held);
        EXPECT_TRUE(second.held);
        EXPECT_GE(second.waitedMs, std::chrono::milliseconds(kChildHold / 2).count()) << "both pressed at once";
    }
}

// ---------------------------------------------------------------------------
// Whatever lies at the lock paths
// ---------------------------------------------------------------------------

namespace fs = std::filesystem;

// What a test puts at a lock path before the run.
// kDeadMount: a lock file of the running user's own, which a taking child
// covers with a FUSE mount whose daemon never answers.
enum class Plant { kNothing, kFifo, kSymlink, kUnopenableFile, kOtherUsersFile, kFolder, kDeadMount };

// How a child that tried to take the lock ended.
enum class Taking { kHeld, kNotHeld, kHung, kSetupFailed, kNoFuse };

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr unsigned kHangSeconds = 10;

bool runningAsRoot() {
    return ::geteuid() == 0;
}

// A folder standing in for one the lock may live in, with what was planted there.
class LockFolder {
public:
    LockFolder(const fs::path& path, Plant plant) : path_(path) {
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::all | fs::perms::sticky_bit);  // like /tmp and /run/lock
        const fs::path lock = lockPath();
        switch (plant) {
            case Plant::kNothing:
                break;
            case Plant::kFifo:
                ::mkfifo(lock.c_str(), 0666);
                ::chmod(lock.c_str(), 0666);
                break;
            case Plant::kSymlink:
                writeFile(path_ / "elsewhere", 0644);
                fs::create_symlink(path_ / "elsewhere", lock);
                break;
            case Plant::kUnopenableFile:
                // Opens for root alone, and the child taking a user's lock is never root.
                writeFile(lock, 0000);
                break;
            case Plant::kOtherUsersFile:
                writeFile(lock, 0644);
                if (::chown(lock.c_str(), kOtherUser, kOtherUser) != 0) {
                    ADD_FAILURE() << "cannot give " << lock << " to another user";
                }
                break;
            case Plant::kFolder:
                fs::create_directory(lock);
                break;
            case Plant::kDeadMount:
                writeFile(lock, 0600);
                break;
        }
    }
    const fs::path& path() const { return path_; }
    fs::path lockPath() const { return path_ / "ramsweep.lock"; }

private:
    static void writeFile(const fs::path& file, mode_t mode) {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
        ::close(fd);
        ::chmod(file.c_str(), mode);
    }
    fs::path path_;
};

// Paths as the lock takes them: a span of C strings that lives as long as this.
class LockPathList {
public:
    explicit LockPathList(const std::vector<fs::path>& paths) {
        for (const fs::path& path : paths) {
            texts_.push_back(path.string());
        }
        for (const std::string& text : texts_) {
            pointers_.push_back(text.c_str());
        }
    }
    LockPathList(const LockPathList&) = delete;
    LockPathList& operator=(const LockPathList&) = delete;
    std::span<const char* const> span() const { return pointers_; }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

constexpr int kNoFuse = 4;

// Takes the lock in a child, as root or as user nobody, with a FUSE mount
// whose daemon never answers put over deadMountOver first (in the child's own
// mount namespace) when it is not empty.
Taking takeInChild(const std::function<bool()>& take, bool asNobody, const fs::path& deadMountOver = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!deadMountOver.empty() && linux_test::mountDeadFuseInOwnNamespace(deadMountOver, true, "lock") != 0) {
            ::_exit(kNoFuse);
        }
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                         ::setresuid(kNobody, kNobody, kNobody) != 0)) {
            ::_exit(3);
        }
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(kHangSeconds);  // a run stuck in open() or flock() ends here
        ::_exit(take() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return Taking::kSetupFailed;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        return Taking::kHung;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFuse) {
        return Taking::kNoFuse;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return Taking::kSetupFailed;
    }
    return WEXITSTATUS(status) == 1 ? Taking::kHeld : Taking::kNotHeld;
}

// Takes the lock at `paths` in a child, under root's rule or the shared one;
// a root test's child taking the shared lock does so as user nobody, so that
// files it may not open stay shut to it.
Taking takeLockInChild(const std::vector<fs::path>& paths, bool ownersOnly, const fs::path& deadMountOver = {}) {
    const LockPathList list(paths);
    return takeInChild(
        [&list, ownersOnly] {
            return platform::PurgeLock({list.span(), ownersOnly}).held();
        },
        !ownersOnly && runningAsRoot(), deadMountOver);
}

const char* describe(Taking taking) {
    switch (taking) {
        case Taking::kHeld:
            return "held";
        case Taking::kNotHeld:
            return "not held";
        case Taking::kHung:
            return "hung";
        case Taking::kSetupFailed:
            return "setup failed";
        case Taking::kNoFuse:
            return "no FUSE here";
    }
    return "?";
}

class LockPaths : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("ramsweep-lock-test." + std::to_string(::getpid()));
        fs::remove_all(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }
    fs::path scratch_;
};

// Root's run takes the lock in /run, else in /dev/shm, and only in a file of its
// own that nobody else may open.
TEST_F(LockPaths, RootsRunGoesOnOnlyWithItsOwnLockFile) {
    struct Row {
        const char* name;
        bool runTakesNoFile;  // read-only, or gone: no lock file can be made there
        Plant inDevShm;
        Taking expected;
    };
    const Row rows[] = {
        {"/run writable", false, Plant::kFifo, Taking::kHeld},
        {"/run takes no file, /dev/shm free", true, Plant::kNothing, Taking::kHeld},
        {"/run takes no file, another user's file in /dev/shm", true, Plant::kOtherUsersFile, Taking::kNotHeld},
        {"/run takes no file, a FIFO in /dev/shm", true, Plant::kFifo, Taking::kNotHeld},
        {"/run takes no file, a symlink in /dev/shm", true, Plant::kSymlink, Taking::kNotHeld},
        // A file system mounted over the file could hold every open and flock.
        {"/run takes no file, a mount that never answers over /dev/shm's file", true, Plant::kDeadMount,
         Taking::kNotHeld},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.inDevShm == Plant::kOtherUsersFile || row.inDevShm == Plant::kDeadMount) && !runningAsRoot()) {
            continue;  // giving a file to another user, or mounting, needs root
        }
        const fs::path base = scratch_ / std::to_string(n++);
        const LockFolder run(base / "run", Plant::kNothing);
        fs::permissions(run.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const LockFolder devShm(base / "dev-shm", row.inDevShm);
        // A folder that does not exist refuses the file as a read-only one does,
        // also to root, whom no permission bits stop.
        const fs::path runLock = row.runTakesNoFile ? base / "no-run" / "ramsweep.lock" : run.lockPath();
        const Taking taking = takeLockInChild({runLock, devShm.lockPath()}, true,
                                              row.inDevShm == Plant::kDeadMount ? devShm.lockPath() : fs::path());
        if (taking == Taking::kNoFuse) {
            continue;
        }
        EXPECT_STREQ(describe(taking), describe(row.expected));
        if (row.expected == Taking::kHeld) {
            struct stat status {};
            const fs::path made = row.runTakesNoFile ? devShm.lockPath() : run.lockPath();
            EXPECT_EQ(::lstat(made.c_str(), &status), 0) << "held without a lock file at " << made;
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_EQ(status.st_mode & 077, 0u) << "group or others could open it and stall root's purges";
        }
    }
}

// Every run takes the shared lock in /run/lock, else in /tmp; root's takes
// its own first. Whatever another user left there, no run hangs or writes
// there, and a user's run never presses without the lock; where no shared
// path offers a file no user's run can take it either, and root's goes on
// with its own.
TEST_F(LockPaths, NothingAtTheSharedPathsHangsARunOrLetsAUserPressUnseen) {
    struct Row {
        const char* name;
        Plant inRunLock;
        Plant inTmp;
        Taking user;
        Taking root;
    };
    const Row rows[] = {
        {"nothing there yet", Plant::kNothing, Plant::kNothing, Taking::kHeld, Taking::kHeld},
        {"another user's lock file, shared", Plant::kOtherUsersFile, Plant::kNothing, Taking::kHeld, Taking::kHeld},
        {"a FIFO in /run/lock, /tmp free", Plant::kFifo, Plant::kNothing, Taking::kHeld, Taking::kHeld},
        {"FIFOs at both", Plant::kFifo, Plant::kFifo, Taking::kNotHeld, Taking::kHeld},
        {"symlinks at both", Plant::kSymlink, Plant::kSymlink, Taking::kNotHeld, Taking::kHeld},
        {"files nobody else may open at both", Plant::kUnopenableFile, Plant::kUnopenableFile, Taking::kNotHeld,
         Taking::kHeld},
        {"folders at both", Plant::kFolder, Plant::kFolder, Taking::kNotHeld, Taking::kHeld},
        {"a mount that never answers over /run/lock's file", Plant::kDeadMount, Plant::kNothing, Taking::kHeld,
         Taking::kHeld},
    };
    int n = 0;
    for (const Row& row : rows) {
        if ((row.inRunLock == Plant::kOtherUsersFile || row.inRunLock == Plant::kDeadMount) && !runningAsRoot()) {
            continue;  // giving a file to another user, or mounting, needs root
        }
        for (const bool asRoot : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (asRoot ? ", root's run" : ", a user's run"));
            if (asRoot && !runningAsRoot()) {
                continue;
            }
            const fs::path base = scratch_ / std::to_string(n++);
            const LockFolder run(base / "run", Plant::kNothing);
            const LockFolder runLock(base / "run-lock", row.inRunLock);
            const LockFolder tmp(base / "tmp", row.inTmp);
            const fs::path elsewhere = runLock.path() / "elsewhere";
            const bool elsewhereBefore = fs::exists(elsewhere);
            const fs::path deadMount = row.inRunLock == Plant::kDeadMount ? runLock.lockPath() : fs::path();
            const LockPathList own({run.lockPath()});
            const LockPathList shared({runLock.lockPath(), tmp.lockPath()});
            // A child stuck in open() is ended by its alarm and reads "hung".
            const Taking taking =
                asRoot ? takeInChild(
                             [&] {
                                 const platform::PurgeLockFiles locks[] = {{own.span(), true, false},
                                                                           {shared.span(), false, true}};
                                 return platform::PurgeLock(std::span<const platform::PurgeLockFiles>(locks)).held();
                             },
                             false, deadMount)
                       : takeLockInChild({runLock.lockPath(), tmp.lockPath()}, false, deadMount);
            if (taking == Taking::kNoFuse) {
                continue;
            }
            EXPECT_STREQ(describe(taking), describe(asRoot ? row.root : row.user));
            EXPECT_EQ(fs::exists(elsewhere), elsewhereBefore) << "wrote through a symlink";
            if (asRoot && row.inRunLock == Plant::kNothing) {
                struct stat status {};
                ASSERT_EQ(::lstat(runLock.lockPath().c_str(), &status), 0) << "held without the shared file";
                EXPECT_TRUE(S_ISREG(status.st_mode));
                EXPECT_EQ(status.st_mode & 0777, 0644u) << "other users must be able to open the shared file";
            }
        }
    }
}

// Holding the shared lock, root's run lets its own go: the shared one keeps
// every other run out, and the run holds one descriptor, as a user's does.
TEST_F(LockPaths, RootKeepsItsOwnLockOnlyWithoutTheSharedOne) {
    struct Row {
        const char* name;
        Plant inRunLock;
        Plant inTmp;
        bool ownHeld;
    };
    const Row rows[] = {
        {"a shared file can be had", Plant::kNothing, Plant::kNothing, false},
        {"none can be had", Plant::kFifo, Plant::kFifo, true},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path base = scratch_ / std::to_string(n++);
        const LockFolder run(base / "run", Plant::kNothing);
        const LockFolder runLock(base / "run-lock", row.inRunLock);
        const LockFolder tmp(base / "tmp", row.inTmp);
        const LockPathList own({run.lockPath()});
        const LockPathList shared({runLock.lockPath(), tmp.lockPath()});
        const platform::PurgeLockFiles locks[] = {{own.span(), true, false}, {shared.span(), false, true}};
        const platform::PurgeLock lock{std::span<const platform::PurgeLockFiles>(locks)};
        ASSERT_TRUE(lock.held());
        // Another process's try, on an open file description of its own.
        const Taking ownTaken = takeInChild(
            [&run] {
                const int fd = ::open(run.lockPath().c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            },
            false);
        EXPECT_STREQ(describe(ownTaken), describe(row.ownHeld ? Taking::kNotHeld : Taking::kHeld));
    }
}

// Out of descriptors, a run cannot tell what lies at a path: passing on to
// the next path could lock another file than other runs do.
TEST_F(LockPaths, ARunOutOfDescriptorsTakesNoLockAnywhere) {
    const LockFolder run(scratch_ / "run", Plant::kNothing);
    const LockFolder runLock(scratch_ / "run-lock", Plant::kNothing);
    const LockFolder tmp(scratch_ / "tmp", Plant::kNothing);
    const LockPathList own({run.lockPath()});
    const LockPathList shared({runLock.lockPath(), tmp.lockPath()});
    const Taking taking = takeInChild(
        [&] {
            for (int fd = 3; fd < 1024; ++fd) {
                ::close(fd);
            }
            const struct rlimit three { 3, 3 };
            if (::setrlimit(RLIMIT_NOFILE, &three) != 0) {
                ::_exit(3);
            }
            const platform::PurgeLockFiles locks[] = {{own.span(), true, false}, {shared.span(), false, true}};
            return platform::PurgeLock(std::span<const platform::PurgeLockFiles>(locks)).held();
        },
        false);
    EXPECT_STREQ(describe(taking), describe(Taking::kNotHeld));
    EXPECT_FALSE(fs::exists(tmp.lockPath()));
}

// A shared lock file made readable by its owner alone would send every other
// user's run to the next path, where it would not see the first.
TEST_F(LockPaths, TheSharedFileIsOpenToEveryUserWhateverTheUmask) {
    const LockFolder runLock(scratch_ / "run-lock", Plant::kNothing);
    const LockFolder tmp(scratch_ / "tmp", Plant::kNothing);
    const LockPathList shared({runLock.lockPath(), tmp.lockPath()});
    const Taking taking = takeInChild(
        [&shared] {
            ::umask(077);
            return platform::PurgeLock({shared.span(), false}).held();
        },
        runningAsRoot());
    EXPECT_STREQ(describe(taking), describe(Taking::kHeld));
    struct stat status {};
    ASSERT_EQ(::lstat(runLock.lockPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// A user's run that may not open the first shared file (another user's,
// readable by its owner alone) takes the next; root takes that one too.
TEST_F(LockPaths, RootWaitsForAUserHoldingALaterSharedFile) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "a child as another user needs root";
    }
    const LockFolder run(scratch_ / "run", Plant::kNothing);
    const LockFolder runLock(scratch_ / "run-lock", Plant::kOtherUsersFile);
    ASSERT_EQ(::chmod(runLock.lockPath().c_str(), 0600), 0);
    const LockFolder tmp(scratch_ / "tmp", Plant::kNothing);
    const LockPathList own({run.lockPath()});
    const LockPathList shared({runLock.lockPath(), tmp.lockPath()});

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(3);
        }
        const platform::PurgeLock lock({shared.span(), false});
        const char held = lock.held() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        std::this_thread::sleep_for(kChildHold);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    ASSERT_TRUE(fs::exists(tmp.lockPath())) << "the user's run did not pass on to the next path";

    const auto start = Clock::now();
    const platform::PurgeLockFiles locks[] = {{own.span(), true, false}, {shared.span(), false, true}};
    const platform::PurgeLock lock{std::span<const platform::PurgeLockFiles>(locks)};
    const auto waited = Clock::now() - start;
    int status = 0;
    ASSERT_EQ(::waitpid(user, &status, 0), user);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(lock.held());
    EXPECT_GE(waited, kChildHold / 2);
}

// Whoever made the shared file, and whatever its owner does with it while a
// run holds it (the sticky bit lets the owner unlink or replace it), a run
// that starts then waits for the one that holds the lock.
TEST_F(LockPaths, OneArenaAtATimeWhoeverOwnsTheFile) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "runs as root and as another user need root";
    }
    enum class Who { kRoot, kUser };
    // Who made the file at /run/lock before the first run.
    enum class Made { kByTheFirstRun, kByAnotherUserForItself, kByAnotherUserForAll };
    // What the file's owner does while the first run holds it.
    enum class Then { kNothing, kUnlinks, kReplacesForAll, kReplacesForItself };
    struct Row {
        const char* name;
        Who first;
        Who second;
        Made made;
        Then then;
    };
    const Row rows[] = {
        {"root, then a user beside a file readable by its owner alone", Who::kRoot, Who::kUser,
         Made::kByAnotherUserForItself, Then::kNothing},
        {"a user, then root beside a file readable by its owner alone", Who::kUser, Who::kRoot,
         Made::kByAnotherUserForItself, Then::kNothing},
        {"a user, the owner unlinks the file, a user", Who::kUser, Who::kUser, Made::kByTheFirstRun, Then::kUnlinks},
        {"a user, the owner unlinks the file, root", Who::kUser, Who::kRoot, Made::kByTheFirstRun, Then::kUnlinks},
        {"root, the owner unlinks the file, a user", Who::kRoot, Who::kUser, Made::kByAnotherUserForAll,
         Then::kUnlinks},
        {"a user, the owner puts a new file in its place, a user", Who::kUser, Who::kUser,
         Made::kByAnotherUserForAll, Then::kReplacesForAll},
        {"root, the owner puts a file readable by itself alone in its place, a user", Who::kRoot, Who::kUser,
         Made::kByAnotherUserForAll, Then::kReplacesForItself},
        {"a user, the owner puts a file readable by itself alone in its place, a user", Who::kUser, Who::kUser,
         Made::kByAnotherUserForAll, Then::kReplacesForItself},
        {"root, the owner unlinks the file, root", Who::kRoot, Who::kRoot, Made::kByAnotherUserForAll,
         Then::kUnlinks},
    };
    struct Outcome {
        bool held = false;
        std::int64_t waitedMs = -1;
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path base = scratch_ / std::to_string(n++);
        const LockFolder run(base / "run", Plant::kNothing);
        const LockFolder runLock(base / "run-lock",
                                 row.made == Made::kByTheFirstRun ? Plant::kNothing : Plant::kOtherUsersFile);
        if (row.made == Made::kByAnotherUserForItself) {
            ASSERT_EQ(::chmod(runLock.lockPath().c_str(), 0600), 0);
        }
        const LockFolder tmp(base / "tmp", Plant::kNothing);
        const LockPathList own({run.lockPath()});
        const LockPathList shared({runLock.lockPath(), tmp.lockPath()});
        // A run in a child: takes the lock, reports, holds it for hold, exits.
        const auto startRun = [&](Who who, int reportFd, std::chrono::milliseconds hold) {
            const pid_t pid = ::fork();
            if (pid != 0) {
                return pid;
            }
            if (who == Who::kUser && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                                      ::setresuid(kNobody, kNobody, kNobody) != 0)) {
                ::_exit(3);
            }
            const platform::PurgeLockFiles roots[] = {{own.span(), true, false}, {shared.span(), false, true}};
            const platform::PurgeLockFiles users[] = {{shared.span(), false, false}};
            const auto start = Clock::now();
            const platform::PurgeLock lock(who == Who::kRoot ? std::span<const platform::PurgeLockFiles>(roots)
                                                             : std::span<const platform::PurgeLockFiles>(users));
            const Outcome outcome{lock.held(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   Clock::now() - start).count()};
            if (::write(reportFd, &outcome, sizeof outcome) != sizeof outcome) {
                ::_exit(3);
            }
            std::this_thread::sleep_for(hold);
            ::_exit(0);
        };
        int reports[2];
        ASSERT_EQ(::pipe(reports), 0);
        const pid_t first = startRun(row.first, reports[1], kChildHold);
        ASSERT_GT(first, 0);
        Outcome firstOutcome;
        ASSERT_EQ(::read(reports[0], &firstOutcome, sizeof firstOutcome), static_cast<ssize_t>(sizeof firstOutcome));
        ASSERT_TRUE(firstOutcome.held);
        const fs::path lock = runLock.lockPath();
        if (row.then == Then::kUnlinks) {
            ASSERT_EQ(::unlink(lock.c_str()), 0);
        } else if (row.then != Then::kNothing) {
            const fs::path next = runLock.path() / "next";
            const int fd = ::open(next.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
            ASSERT_EQ(::chown(next.c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chmod(next.c_str(), row.then == Then::kReplacesForAll ? 0644 : 0600), 0);
            ASSERT_EQ(::rename(next.c_str(), lock.c_str()), 0);
        }
        const pid_t second = startRun(row.second, reports[1], 0ms);
        ASSERT_GT(second, 0);
        Outcome secondOutcome;
        ASSERT_EQ(::read(reports[0], &secondOutcome, sizeof secondOutcome),
                  static_cast<ssize_t>(sizeof secondOutcome));
        for (const pid_t pid : {first, second}) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ::close(reports[0]);
        ::close(reports[1]);
        EXPECT_TRUE(secondOutcome.held);
        EXPECT_GE(secondOutcome.waitedMs, std::chrono::milliseconds(kChildHold / 2).count())
            << "both held the lock at once";
    }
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
    const std::string othersFile = (folder / "others.lock").string();
    ASSERT_EQ(::close(::open(othersFile.c_str(), O_RDONLY | O_CREAT, 0644)), 0);
    ASSERT_EQ(::chown(othersFile.c_str(), 65534, 65534), 0);
    const std::string uncreatable = (folder / "no-such-folder" / "ramsweep.lock").string();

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
        // A purge that cannot create the first file (a read-only /run) goes on to the next.
        {"the first existing file counts", {uncreatable, present}, false, State::free, present},
        {"a purge holds it", {uncreatable, present}, true, State::heldByAnother, present},
        {"a file a purge may create comes first", {missing, present}, false, State::noLockFile, ""},
        // A purge passes over a symbolic link and goes on to the next path.
        {"a symbolic link is never followed", {link, present}, false, State::free, present},
        // A run whose every path is refused takes no lock, so it does not press.
        {"a symbolic link alone", {link}, false, State::unusable, link},
        {"nowhere to create one", {uncreatable}, false, State::unusable, uncreatable},
    };
    // Root refuses a lock file of another user's: it could hold it and stall root.
    if (::geteuid() == 0) {
        const platform::PurgeLockProbe probe = platform::probePurgeLock(std::vector<const char*>{othersFile.c_str()});
        EXPECT_EQ(probe.state, State::unusable);
        EXPECT_EQ(probe.path, othersFile);
    }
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
                if (::write(pipeFds[1], &ready, 1) != 1) {
                    ::_exit(1);  // the parent's read then fails its check
                }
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

// Where the first shared file is readable by its owner alone, other users'
// runs take the next: root's look sees a hold there, since its purge takes
// that file too. Where the first is open to all, every look stops there.
TEST(PurgeLockProbe, RootsLookAtTheSharedLockSeesEveryFileItTakes) {
    char folderTemplate[] = "/tmp/purge-lock-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const fs::path folder = folderTemplate;
    const LockPathList paths({folder / "first.lock", folder / "later.lock"});
    for (const char* path : paths.span()) {
        ASSERT_EQ(::close(::open(path, O_RDONLY | O_CREAT, 0644)), 0);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(paths.span()[1], O_RDONLY);
        const char ready = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(pipeFds[1], &ready, 1);
        std::this_thread::sleep_for(kChildHold);
        ::_exit(0);
    }
    char ready = 0;
    ASSERT_EQ(::read(pipeFds[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    using State = platform::PurgeLockProbe::State;
    const platform::PurgeLockProbe users = platform::probePurgeLock({paths.span(), false, false});
    const platform::PurgeLockProbe rootsBesideAnOpenFile = platform::probePurgeLock({paths.span(), false, true});
    ASSERT_EQ(::chmod(paths.span()[0], 0600), 0);
    const platform::PurgeLockProbe roots = platform::probePurgeLock({paths.span(), false, true});
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    fs::remove_all(folder);
    EXPECT_EQ(users.state, State::free);
    EXPECT_EQ(users.path, paths.span()[0]);
    EXPECT_EQ(rootsBesideAnOpenFile.state, State::free);
    EXPECT_EQ(rootsBesideAnOpenFile.path, paths.span()[0]);
    EXPECT_EQ(roots.state, State::heldByAnother);
    EXPECT_EQ(roots.path, paths.span()[1]);
}

// What ramsweep-plan reports: one look per lock the running user's purge takes.
TEST(PurgeLockProbe, LooksAtEveryLockOfThisUser) {
    const std::vector<platform::PurgeLockLook> looks = platform::probePurgeLocks();
    if (runningAsRoot()) {
        ASSERT_EQ(looks.size(), 2u);
        EXPECT_TRUE(looks[0].rootsOwn);
        EXPECT_TRUE(looks[0].neededToPress);
        EXPECT_FALSE(looks[1].rootsOwn);
        EXPECT_FALSE(looks[1].neededToPress) << "root goes on with its own lock where no shared file can be had";
    } else {
        ASSERT_EQ(looks.size(), 1u);
        EXPECT_FALSE(looks[0].rootsOwn);
        EXPECT_TRUE(looks[0].neededToPress);
    }
}

}  // namespace
