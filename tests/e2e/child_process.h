// Runs a program as a child process with its output captured, after setting
// up the child from outside: a memory cgroup to join, fixture files bound over
// kernel files in a private mount namespace, an address-space limit, and the
// unprivileged user "nobody". The program sees all of it as its own machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// source is bound over target, visible to the child only.
struct BindMount {
    std::string source;
    std::string target;
    bool readOnly = false;
};

// How the child sees the cgroup tree: as the test does, or from a cgroup
// namespace of its own (rooted at the group it joined), either still seeing
// the test's mounts, which then show the tree above its namespace root, or
// with the memory controller's hierarchy mounted afresh inside, as container
// runtimes do.
enum class CgroupView { kShared, kNewNamespaceHostMount, kNewNamespaceFreshMount };

// A cgroup file system to mount in the child's namespace (fstype "cgroup" with
// options "memory", or "cgroup2" with none).
struct CgroupFilesystem {
    std::string mountPoint;
    std::string type;
    std::string options;
};

struct ChildSpec {
    std::string executable;              // absolute path, run with execv
    std::vector<std::string> arguments;  // argv[1..]; argv[0] is the executable
    // The child's whole environment ("NAME=value" each); unset: the test's own.
    std::optional<std::vector<std::string>> environment;
    // cgroup.procs of a memory cgroup the child joins before anything else;
    // empty: the child stays in the test's own cgroup.
    std::string cgroupProcsFile;
    CgroupView cgroupView = CgroupView::kShared;
    CgroupFilesystem freshCgroupMount;  // for kNewNamespaceFreshMount
    // Applied in a private mount namespace, so the test's own view is untouched.
    std::vector<BindMount> bindMounts;
    std::optional<std::uint64_t> addressSpaceLimitBytes;  // RLIMIT_AS
    std::optional<std::uint64_t> stackLimitBytes;         // RLIMIT_STACK, for the program execv starts
    // Standard error is a pipe whose reader has gone, as in `prog 2>&1 | true`
    // once true has exited: every write to it fails, raising SIGPIPE.
    bool standardErrorReaderGone = false;
    std::optional<std::uint64_t> openFilesLimit;          // RLIMIT_NOFILE
    std::optional<int> niceValue;                         // the child's nice value (19: the least CPU)
    bool runAsNobody = false;                             // after the mounts, which need root
    // When >= 0, the child blocks reading one byte from this descriptor just
    // before execv: writing one byte per child releases them all at once.
    // (Closing the write end would not: every child inherits it.)
    int startGateFd = -1;
};

struct ProcessOutcome {
    pid_t pid = -1;
    bool exited = false;  // false: ended by a signal (or never started)
    int exitCode = -1;
    int signalNumber = 0;
    bool timedOut = false;   // killed by the runner after the deadline
    std::string purgeLockHolders;  // with timedOut: who held a purge lock then (private_lock_folders.h)
    std::string setupError;  // why the child could not reach execv; empty when it did
    std::string standardOutput;
    std::string standardError;
    std::chrono::milliseconds elapsed{0};  // from fork to reaping
};

// "exit 0", "signal 9 (timed out)", ... with the captured output, for failure messages.
std::string describe(const ProcessOutcome& outcome);

// One started child. Move-only; a child that was never finished is killed and
// reaped when this object goes away, so no test leaves a process behind.
class RunningChild {
public:
    explicit RunningChild(const ChildSpec& spec);
    RunningChild(RunningChild&& other) noexcept;
    RunningChild& operator=(RunningChild&&) = delete;
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    ~RunningChild();

    pid_t pid() const { return pid_; }

    // Blocks until the child has called execv (true), or has given up on its
    // setup or not got there within the timeout (false).
    bool waitUntilExecuted(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Collects the output and the exit status; after the timeout the child is
    // killed with SIGKILL and the outcome says so.
    ProcessOutcome finish(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int setupErrorFd_ = -1;
    std::string setupError_;
    std::chrono::steady_clock::time_point startTime_;
};

// How long one ramsweep run that a test starts may take: its purge, in a
// group of the test's own, takes under a second in a plain build and a few
// under the sanitizers, and it never waits for a purge of the machine
// (private_lock_folders.h). A run still going then is stuck; the runner kills
// it, and the outcome says who held a purge lock.
inline constexpr std::chrono::seconds kRunBound{60};

// Starts the child and finishes it within the timeout.
ProcessOutcome runChild(const ChildSpec& spec, std::chrono::milliseconds timeout = kRunBound);

}  // namespace e2e
