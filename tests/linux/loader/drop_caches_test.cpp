// Dropping the kernel's caches: the shared writer, the kernel purge call and
// the real disk-buffer plug-in.
//
// Only two tests here write the real /proc/sys/vm/drop_caches, once each, as
// root, and only in the VM guest (tests/vm, RAMSWEEP_GUEST=1): on any other
// machine that would drop every cache of everybody on it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/drop_caches.h"
#include "dead_fuse_mount.h"
#include "loader_stage.h"
#include "platform.h"
#include "ramsweep.h"

namespace fs = std::filesystem;
using namespace loader_test;

namespace {

constexpr long kPurgeCallNumber = 455;
constexpr std::size_t kCachedFileBytes = 64u << 20;
constexpr long kTmpfsMagic = 0x01021994;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DropCachesFile : public ::testing::Test {
protected:
    void SetUp() override {
        resetStage();
        target_ = stageRoot() / "drop_caches";
        writeFile(target_, "");
    }
    void TearDown() override { resetStage(); }

    fs::path target_;
};

TEST_F(DropCachesFile, WritesTheValueTheKernelExpects) {
    EXPECT_EQ(platform::dropKernelCaches(platform::KernelCaches::pageCache, target_.c_str()), 0);
    EXPECT_EQ(fileText(target_), "1");
    EXPECT_EQ(platform::dropKernelCaches(platform::KernelCaches::pageCacheDentriesInodes, target_.c_str()), 0);
    EXPECT_EQ(fileText(target_), "3");
}

TEST_F(DropCachesFile, ReturnsTheErrnoOfTheFailedOpen) {
    EXPECT_EQ(platform::dropKernelCaches(platform::KernelCaches::pageCache, (stageRoot() / "missing").c_str()), ENOENT);
    EXPECT_EQ(platform::dropKernelCaches(platform::KernelCaches::pageCache, stageRoot().c_str()), EISDIR);
}

// Exit statuses of a child that could not set itself up.
constexpr int kCannotDropPrivileges = 77;
constexpr int kNoSeccomp = 126;

// Gives up root for good, as user nobody: a process that does so loses its
// capabilities too.
bool becomeNobody() {
    constexpr uid_t kNobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `work` in a child whose every call of the system call numbered
// `fatal` kills it with SIGSYS, as seccomp enforces it: the exit status
// `work` returned, or -SIGSYS when it made that call, or -1 for anything else.
int exitStatusWithCallFatal(long fatal, const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fatal), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program {};
        program.len = static_cast<unsigned short>(std::size(filter));
        program.filter = filter;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(kNoSeccomp);
        }
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
        return -SIGSYS;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write that cannot be made must be known before the flush, which flushes
// every file system of the mount namespace, for a drop that is then refused.
TEST_F(DropCachesFile, FlushesOnlyOnceTheWriteCanBeMade) {
    struct Row {
        const char* name;
        fs::path target;
        int expected;  // dropKernelCaches' result, or -SIGSYS: it flushed
    };
    const fs::path readOnly = stageRoot() / "read-only";
    writeFile(readOnly, "");
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const Row rows[] = {
        {"missing", stageRoot() / "missing", ENOENT},
        {"a folder", stageRoot(), EISDIR},
        // Root may write any file; nobody in the child below may not.
        {"not writable", readOnly, EACCES},
        // The one case that flushes; it flushes before it writes.
        {"writable", target_, -SIGSYS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int status = exitStatusWithCallFatal(__NR_syncfs, [&row] {
            if (::geteuid() == 0 && !becomeNobody()) {
                return kCannotDropPrivileges;
            }
            return platform::dropKernelCaches(platform::KernelCaches::pageCache, row.target.c_str());
        });
        ASSERT_NE(status, kNoSeccomp) << "seccomp is not available";
        ASSERT_NE(status, kCannotDropPrivileges) << "cannot switch a child to user nobody";
        EXPECT_EQ(status, row.expected) << (status == -SIGSYS ? "flushed" : "did not flush");
    }
    EXPECT_EQ(fileText(target_), "") << "wrote the value before the flush";
}

// sync() waits on every file system of the machine, for ever on a network
// one whose server is gone: the flush never calls it.
TEST_F(DropCachesFile, NeverSyncsTheWholeMachine) {
    const int status = exitStatusWithCallFatal(
        __NR_sync, [this] { return platform::dropKernelCaches(platform::KernelCaches::pageCache, target_.c_str()); });
    ASSERT_NE(status, kNoSeccomp) << "seccomp is not available";
    EXPECT_EQ(status, 0) << (status == -SIGSYS ? "called sync()" : "the drop failed");
    EXPECT_EQ(fileText(target_), "1");
}

// A mount whose daemon never answers (a FUSE or network file system whose
// daemon or server is gone) must not hold the flush, and so the drop, for ever.
TEST_F(DropCachesFile, TheFlushPassesOverAMountThatNeverAnswers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting FUSE needs root";
    }
    constexpr unsigned kHangSeconds = 30;  // a flush of this machine's disks takes well under it
    const fs::path dead = stageRoot() / "dead-mount";
    fs::create_directory(dead);
    const linux_test::BesideADeadMount outcome = linux_test::runBesideADeadMount(
        dead.string(),
        [this] { return platform::dropKernelCaches(platform::KernelCaches::pageCache, target_.c_str()); },
        kHangSeconds);
    if (outcome.noFuse) {
        GTEST_SKIP() << "no FUSE here";
    }
    ASSERT_FALSE(outcome.hung) << "the flush hung on the dead mount";
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(fileText(target_), "1");
}

TEST(KernelPurgeCall, EveryOtherNumberIsUnknown) {
    for (const long number : {0L, 1L, 454L, 456L, -1L, -455L}) {
        errno = 0;
        EXPECT_EQ(platform::syscall(number), -1) << number;
        EXPECT_EQ(errno, ENOSYS) << number;
    }
}

// A file of kCachedFileBytes on a real disk, just written: its pages sit in
// the page cache, most of them still dirty, so only a flush before the drop
// lets the kernel drop them.
class CachedFile {
public:
    explicit CachedFile(const fs::path& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("cannot create " + path.string());
        }
        const std::vector<char> chunk(1u << 20, 'x');
        for (std::size_t written = 0; written < kCachedFileBytes; written += chunk.size()) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                throw std::runtime_error("short write");
            }
        }
        ::close(fd);
    }
    ~CachedFile() { fs::remove(path_); }
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    // The share of the file's pages in the page cache, from mincore.
    double residentShare() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        // The mapping is never touched: a page mapped into a process cannot
        // be dropped, an unread mapping maps nothing.
        void* mapping = ::mmap(nullptr, kCachedFileBytes, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapping == MAP_FAILED) {
            return -1.0;
        }
        const std::size_t pageBytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> residency(kCachedFileBytes / pageBytes);
        const int result = ::mincore(mapping, kCachedFileBytes, residency.data());
        ::munmap(mapping, kCachedFileBytes);
        if (result != 0) {
            return -1.0;
        }
        std::size_t residentPages = 0;
        for (const unsigned char page : residency) {
            residentPages += page & 1u;
        }
        return static_cast<double>(residentPages) / static_cast<double>(residency.size());
    }

private:
    fs::path path_;
};

// Why a real eviction can't be observed here, or "" when it can.
std::string evictionUnobservableReason(const fs::path& folder) {
    const char* guest = std::getenv("RAMSWEEP_GUEST");
    if (guest == nullptr || std::string(guest) != "1") {
        return "writes the machine's drop_caches: runs in the VM guest (tests/vm, RAMSWEEP_GUEST=1)";
    }
    if (::geteuid() != 0) {
        return "dropping the kernel's caches needs root";
    }
    struct statfs filesystem {};
    if (::statfs(folder.c_str(), &filesystem) != 0 || filesystem.f_type == kTmpfsMagic) {
        return "the build folder is on tmpfs, whose pages are never dropped";
    }
    return "";
}

class RealEviction : public ::testing::Test {
protected:
    void SetUp() override {
        resetStage();
        const std::string reason = evictionUnobservableReason(stageRoot());
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
    void TearDown() override { resetStage(); }
};

TEST_F(RealEviction, PluginDropsAFilesPageCache) {
    const CachedFile cached(stageRoot() / "cached-by-plugin");
    ASSERT_GT(cached.residentShare(), 0.9) << "the fresh file is not in the page cache";
    stagePlugin(CORE_PROFILE_PLUGIN);

    std::int32_t status = -1;
    std::string log;
    {
        StderrCapture capture;
        status = purgeRamByCoreProfile();
        log = capture.finish();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, "");
    EXPECT_LT(cached.residentShare(), 0.1);
}

TEST_F(RealEviction, KernelPurgeCallDropsAFilesPageCache) {
    const CachedFile cached(stageRoot() / "cached-by-syscall");
    ASSERT_GT(cached.residentShare(), 0.9) << "the fresh file is not in the page cache";

    errno = 0;
    EXPECT_EQ(platform::syscall(kPurgeCallNumber), 0) << std::strerror(errno);
    EXPECT_LT(cached.residentShare(), 0.1);
}

// What a child found, as bits of its exit status.
enum ChildFinding : int {
    kPurgeSucceeded = 1 << 0,
    kNoErrorObject = 1 << 1,
    kErrorNotPermission = 1 << 2,
    kSyscallSucceeded = 1 << 3,
    kSyscallErrnoNotEperm = 1 << 4,
};

// Runs the real plug-in's purge and the kernel purge call in this process.
int purgeFindings(void* plugin) {
    using PurgeFn = std::int32_t (*)(void*, CFTypeRef*);
    using CopyFn = void* (*)(CFTypeRef*);
    auto* copyCurrentSystem = reinterpret_cast<CopyFn>(::dlsym(plugin, "CPCopyCurrentMacOSX"));
    auto* purgeAllDiskBuffers = reinterpret_cast<PurgeFn>(::dlsym(plugin, "CPOSXPurgeAllDiskBuffers"));

    int findings = 0;
    CFTypeRef error = nullptr;
    if (purgeAllDiskBuffers(copyCurrentSystem(&error), &error) == 0) {
        findings |= kPurgeSucceeded;
    }
    if (error == nullptr) {
        findings |= kNoErrorObject;
    } else {
        const int errnoValue = static_cast<const CoreProfileError*>(error)->errnoValue;
        if (errnoValue != EACCES && errnoValue != EPERM) {
            findings |= kErrorNotPermission;
        }
        platform::CFRelease(error);
    }
    errno = 0;
    if (platform::syscall(kPurgeCallNumber) != -1) {
        findings |= kSyscallSucceeded;
    } else if (errno != EPERM) {
        findings |= kSyscallErrnoNotEperm;
    }
    return findings;
}

class RealPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        resetStage();
        stagePlugin(CORE_PROFILE_PLUGIN);
        plugin_ = platform::dlopen(stagedPluginPath().c_str(), 0);
        ASSERT_NE(plugin_, nullptr) << ::dlerror();
    }
    void TearDown() override {
        if (plugin_ != nullptr) {
            platform::dlclose(plugin_);
        }
        resetStage();
    }

    void* plugin_ = nullptr;
};

TEST_F(RealPlugin, CurrentSystemIsOneObjectAndNoError) {
    auto* copyCurrentSystem = reinterpret_cast<void* (*)(CFTypeRef*)>(platform::dlsym(plugin_, "CPCopyCurrentMacOSX"));
    ASSERT_NE(copyCurrentSystem, nullptr);
    CFTypeRef error = nullptr;
    void* first = copyCurrentSystem(&error);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(copyCurrentSystem(&error), first);
    EXPECT_EQ(error, nullptr);
}

TEST_F(RealPlugin, PurgeOfAForeignSystemLeavesEinval) {
    auto* purgeAllDiskBuffers =
        reinterpret_cast<std::int32_t (*)(void*, CFTypeRef*)>(platform::dlsym(plugin_, "CPOSXPurgeAllDiskBuffers"));
    ASSERT_NE(purgeAllDiskBuffers, nullptr);
    int notTheSystem = 0;
    for (void* system : {static_cast<void*>(nullptr), static_cast<void*>(&notTheSystem)}) {
        CFTypeRef error = nullptr;
        EXPECT_NE(purgeAllDiskBuffers(system, &error), 0);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(static_cast<const CoreProfileError*>(error)->errnoValue, EINVAL);
        platform::CFRelease(error);  // freed by the plug-in's own code; ASan checks it
    }
}

// Run as nobody in a child, where a flush would kill it: a refused purge must
// not flush the machine first.
TEST_F(RealPlugin, WithoutRootThePurgeFailsWithAPermissionErrorAndNoFlush) {
    void* plugin = plugin_;
    const int findings = exitStatusWithCallFatal(__NR_syncfs, [plugin] {
        if (::geteuid() == 0 && !becomeNobody()) {
            return kCannotDropPrivileges;
        }
        return purgeFindings(plugin);
    });
    ASSERT_NE(findings, -SIGSYS) << "flushed every file system before the refused drop";
    ASSERT_GE(findings, 0) << "the child did not exit normally";
    ASSERT_NE(findings, kNoSeccomp) << "seccomp is not available";
    if (findings == kCannotDropPrivileges) {
        GTEST_SKIP() << "cannot switch a child to user nobody";
    }
    EXPECT_EQ(findings & kPurgeSucceeded, 0) << "purge succeeded without root";
    EXPECT_EQ(findings & kNoErrorObject, 0) << "failed purge left no error object";
    EXPECT_EQ(findings & kErrorNotPermission, 0) << "error object does not carry EACCES or EPERM";
    EXPECT_EQ(findings & kSyscallSucceeded, 0) << "kernel purge call succeeded without root";
    EXPECT_EQ(findings & kSyscallErrnoNotEperm, 0) << "kernel purge call failed with another errno";
}

}  // namespace
