// A program run as a child, set up from outside (cgroup, fixtures, user), its
// output captured.
#include "child_process.h"

#include "private_lock_folders.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// cgroup.procs takes 0 as "the writing process itself", so the child needs no
// text of its own pid (and nothing is built between fork and exec).
constexpr std::string_view kWritingProcess = "0";

// Both ends stay -1 when there is no pipe. makePipe returns that state on failure, and the
// constructor tests readFd alone because pipe2 opens both ends or neither.
struct Pipe {
    int readFd = -1;
    int writeFd = -1;
};

Pipe makePipe() {
    int fds[2] = {-1, -1};
    // Close-on-exec, so that no child, and no program a child runs, holds
    // another child's pipe open and keeps its reader from seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {};
    }
    return {fds[0], fds[1]};
}

// Takes the descriptor by reference and resets it to -1, so a second call does nothing.
// waitUntilExecuted, finish and the destructor can therefore each close the same field without
// hitting a number the kernel has since given to another file.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Everything the child needs, prepared before fork: after fork the child only
// makes system calls, since another thread of the test process (a sanitizer's,
// for one) may have held the allocator's lock at the moment of the fork.
struct PreparedChild {
    std::vector<std::string> argvStrings;
    // Points into argvStrings, which must not change once these pointers are taken; execv needs
    // the list to end with a null pointer.
    std::vector<char*> argv;
    std::vector<std::string> environmentStrings;
    std::vector<char*> environment;  // empty: the test's own
    uid_t nobodyUid = 65534;
    gid_t nobodyGid = 65534;
};

// Reports the failed step through the setup pipe and ends the child, for example "execv: errno 2"
// when the executable does not exist. errno is saved first because later calls may overwrite it.
// _exit skips the exit handlers and stdio buffers inherited from the test, which would otherwise
// run or be flushed a second time.
[[noreturn]] void failSetup(int errorFd, const char* step) {
    const int savedErrno = errno;
    char message[512];
    const int length = std::snprintf(message, sizeof message, "%s: errno %d", step, savedErrno);
    if (length > 0) {
        (void)!::write(errorFd, message, static_cast<std::size_t>(length));
    }
    ::_exit(127);
}

// Continues after a partial write and retries after a signal. On false, errno is still that of the
// failed write, so failSetup can report it.
bool writeWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Never returns: either execv replaces the process or failSetup ends it. The order of steps
// matters: the cgroup is joined before its namespace is made, and limits, priority and mounts come
// before the change of user, which gives up the privileges they may need.
[[noreturn]] void runInChild(const ChildSpec& spec, const PreparedChild& prepared, const Pipe& out,
                             const Pipe& err, const Pipe& setupError) {
    const int errorFd = setupError.writeFd;

    // dup2 copies do not inherit close-on-exec, so descriptors 0, 1 and 2 survive execv while the
    // originals close by themselves.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out.writeFd, STDOUT_FILENO) < 0 ||
        ::dup2(err.writeFd, STDERR_FILENO) < 0) {
        failSetup(errorFd, "redirect standard streams");
    }

    if (!spec.cgroupProcsFile.empty()) {
        const int procsFd = ::open(spec.cgroupProcsFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (procsFd < 0 || !writeWhole(procsFd, kWritingProcess.data(), kWritingProcess.size())) {
            failSetup(errorFd, "join the memory cgroup");
        }
        ::close(procsFd);
    }

    if (spec.stackLimitBytes) {
        // Soft and hard limit get the same value, so a program without privileges cannot raise it
        // again.
        const rlimit limit{*spec.stackLimitBytes, *spec.stackLimitBytes};
        if (::setrlimit(RLIMIT_STACK, &limit) != 0) {
            failSetup(errorFd, "setrlimit RLIMIT_STACK");
        }
    }

    if (spec.addressSpaceLimitBytes) {
        const rlimit limit{*spec.addressSpaceLimitBytes, *spec.addressSpaceLimitBytes};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            failSetup(errorFd, "setrlimit RLIMIT_AS");
        }
    }
    // Descriptors already open stay open, but new ones must be numbered below the limit, including
    // the two that the pipe for standardErrorReaderGone needs further down.
    if (spec.openFilesLimit) {
        const rlimit limit{*spec.openFilesLimit, *spec.openFilesLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            failSetup(errorFd, "setrlimit RLIMIT_NOFILE");
        }
    }
    if (spec.niceValue && ::setpriority(PRIO_PROCESS, 0, *spec.niceValue) != 0) {
        failSetup(errorFd, "setpriority");
    }

    // The new namespace is rooted at the group the process is in at this moment, so the join above
    // has to come first; otherwise the root would be the test's own group.
    if (spec.cgroupView != CgroupView::kShared && ::unshare(CLONE_NEWCGROUP) != 0) {
        failSetup(errorFd, "unshare CLONE_NEWCGROUP");
    }

    const bool freshCgroupMount = spec.cgroupView == CgroupView::kNewNamespaceFreshMount;
    // A mount namespace is made only when something will be mounted. kNewNamespaceHostMount
    // without bind mounts therefore keeps using the test's mounts.
    if (!spec.bindMounts.empty() || freshCgroupMount) {
        if (::unshare(CLONE_NEWNS) != 0) {
            failSetup(errorFd, "unshare CLONE_NEWNS");
        }
        // Without this, a bind mount would propagate back to the test's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failSetup(errorFd, "make mounts private");
        }
        for (const BindMount& bind : spec.bindMounts) {
            if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                failSetup(errorFd, bind.target.c_str());
            }
            // A bind mount takes its own flags only when remounted.
            if (bind.readOnly &&
                ::mount(nullptr, bind.target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                failSetup(errorFd, bind.target.c_str());
            }
        }
        // The kernel refuses a cgroup mount right on top of the same hierarchy:
        // the test's mount goes first, as a runtime's fresh /sys leaves it out.
        const CgroupFilesystem& fresh = spec.freshCgroupMount;
        // MNT_DETACH takes the mount out of the tree at once, even if something still uses it; a
        // plain unmount would fail as busy.
        if (freshCgroupMount && ::umount2(fresh.mountPoint.c_str(), MNT_DETACH) != 0) {
            failSetup(errorFd, "unmount the test's cgroup file system");
        }
        if (freshCgroupMount &&
            ::mount("cgroup", fresh.mountPoint.c_str(), fresh.type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    fresh.options.empty() ? nullptr : fresh.options.c_str()) != 0) {
            failSetup(errorFd, "mount a fresh cgroup file system");
        }
    }

    if (spec.runAsNobody) {
        // Groups go first and the user id last, since the first two calls need the privilege that
        // setresuid gives up. Setting the real, effective and saved ids together leaves no saved
        // root id to switch back to.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(prepared.nobodyGid, prepared.nobodyGid, prepared.nobodyGid) != 0 ||
            ::setresuid(prepared.nobodyUid, prepared.nobodyUid, prepared.nobodyUid) != 0) {
            failSetup(errorFd, "become nobody");
        }
    }

    // Set after the change of user, which clears it: a test that dies takes
    // its children with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        failSetup(errorFd, "PR_SET_PDEATHSIG");
    }

    // Replaces the captured standard error set up earlier. Closing both original descriptors
    // leaves descriptor 2 as the write end of a pipe nobody reads. The test's own pipe then gets
    // nothing from the program, so standardError stays empty.
    if (spec.standardErrorReaderGone) {
        int fds[2] = {-1, -1};
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            failSetup(errorFd, "pipe for standard error");
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }

    // A shell starts every program with SIGPIPE at its default, deadly action;
    // an ignored signal would stay ignored across execv.
    ::signal(SIGPIPE, SIG_DFL);

    // The setup pipe is still open here, so waitUntilExecuted cannot return true for a child held
    // at the gate. The loop repeats only for an interrupted read; a byte, end of file or another
    // error lets the child go on.
    if (spec.startGateFd >= 0) {
        char byte = 0;
        while (::read(spec.startGateFd, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    if (prepared.environment.empty()) {
        ::execv(spec.executable.c_str(), prepared.argv.data());
    } else {
        ::execve(spec.executable.c_str(), prepared.argv.data(), prepared.environment.data());
    }
    // Reached only if the exec call failed, since a successful one does not return.
    failSetup(errorFd, "execv");
}

}  // namespace

// Failures of pipe2 or fork do not throw: they are kept in setupError_ while pid_ stays -1, and
// finish then returns at once with that text.
RunningChild::RunningChild(const ChildSpec& spec) {
    PreparedChild prepared;
    prepared.argvStrings.push_back(spec.executable);
    prepared.argvStrings.insert(prepared.argvStrings.end(), spec.arguments.begin(), spec.arguments.end());
    // Pointers are taken only after the last string is in place, because a growing vector moves
    // its strings and would leave earlier pointers dangling.
    for (std::string& argument : prepared.argvStrings) {
        prepared.argv.push_back(argument.data());
    }
    prepared.argv.push_back(nullptr);
    if (spec.environment) {
        prepared.environmentStrings = *spec.environment;
        for (std::string& variable : prepared.environmentStrings) {
            prepared.environment.push_back(variable.data());
        }
        // The terminator also keeps the list non-empty when the spec gives a set but empty
        // environment. The child then uses execve with no variables instead of inheriting the
        // test's.
        prepared.environment.push_back(nullptr);
    }
    // Looked up before fork because getpwnam may allocate and take locks. Without such an entry,
    // the defaults of 65534 remain.
    if (const passwd* nobody = ::getpwnam("nobody")) {
        prepared.nobodyUid = nobody->pw_uid;
        prepared.nobodyGid = nobody->pw_gid;
    }

    Pipe out = makePipe();
    Pipe err = makePipe();
    Pipe setupError = makePipe();
    // Taken before fork, so elapsed time and the deadline in finish both include the child's
    // setup.
    startTime_ = Clock::now();
    if (out.readFd < 0 || err.readFd < 0 || setupError.readFd < 0) {
        setupError_ = "pipe2 failed";
        for (Pipe* pipe : {&out, &err, &setupError}) {
            closeFd(pipe->readFd);
            closeFd(pipe->writeFd);
        }
        return;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        runInChild(spec, prepared, out, err, setupError);
    }
    // The parent must drop its copies of the write ends, or its reads would never reach end of
    // file after the child has gone.
    closeFd(out.writeFd);
    closeFd(err.writeFd);
    closeFd(setupError.writeFd);
    if (pid < 0) {
        setupError_ = std::string("fork: ") + std::strerror(errno);
        closeFd(out.readFd);
        closeFd(err.readFd);
        closeFd(setupError.readFd);
        return;
    }
    pid_ = pid;
    stdoutFd_ = out.readFd;
    stderrFd_ = err.readFd;
    setupErrorFd_ = setupError.readFd;
}

RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid_(other.pid_),
      stdoutFd_(other.stdoutFd_),
      stderrFd_(other.stderrFd_),
      setupErrorFd_(other.setupErrorFd_),
      setupError_(std::move(other.setupError_)),
      startTime_(other.startTime_) {
    // The moved-from object must own nothing, or its destructor would kill the child and close the
    // descriptors that now belong to this one.
    other.pid_ = -1;
    other.stdoutFd_ = other.stderrFd_ = other.setupErrorFd_ = -1;
}

RunningChild::~RunningChild() {
    // The guard matters beyond skipping finished children: kill with -1 would signal every process
    // the test may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(setupErrorFd_);
}

// An empty setup pipe at end of file means success; any text in it is the child's failure message.
// Once the pipe is closed, later calls return the stored result without waiting.
bool RunningChild::waitUntilExecuted(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // End of file comes with a successful execv (close-on-exec) or the child's exit.
    while (setupErrorFd_ >= 0) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{setupErrorFd_, POLLIN, 0};
        // poll treats a negative timeout as endless, so a passed deadline must not reach it; it
        // counts as a timeout instead.
        const int ready = remaining.count() > 0 ? ::poll(&readable, 1, static_cast<int>(remaining.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;  // still on its way to execv
        }
        char buffer[512];
        const ssize_t got = ::read(setupErrorFd_, buffer, sizeof buffer);
        if (got > 0) {
            setupError_.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            closeFd(setupErrorFd_);
        }
    }
    return setupError_.empty();
}

// The timeout runs from the start of the child, not from this call: with 60 s, a call made 10 s
// after the start has 50 s left. The child is reaped here, so a second call only returns the setup
// error.
ProcessOutcome RunningChild::finish(std::chrono::milliseconds timeout) {
    ProcessOutcome outcome;
    outcome.pid = pid_;
    const auto deadline = startTime_ + timeout;
    waitUntilExecuted(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    outcome.setupError = setupError_;
    if (pid_ <= 0) {
        return outcome;
    }

    // Read both streams as they come, so that neither pipe can fill up and stall the child.
    pollfd streams[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.standardOutput, &outcome.standardError};
    int openStreams = 2;
    while (openStreams > 0) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Also ends the loop when the child has exited but a process it started still holds a
        // stream open. The child is then reaped below with its real status, and timedOut stays
        // false.
        if (remaining.count() <= 0) {
            break;
        }
        const int ready = ::poll(streams, 2, static_cast<int>(remaining.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // revents is also set for a hang-up without data; the read then returns 0 and the
            // stream is retired.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                streams[i].fd = -1;  // poll ignores negative descriptors
                --openStreams;
            }
        }
    }

    int status = 0;
    // waitpid has no timeout, so the child is polled every 2 ms. The status is checked before the
    // clock, so a child that has already exited at the deadline is not reported as timed out.
    for (;;) {
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            break;
        }
        if (Clock::now() >= deadline) {
            outcome.timedOut = true;
            // Asked before the kill, while the child is still in the state that made it miss the
            // deadline.
            outcome.purgeLockHolders = test_support::purgeLockHolders();
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime_);
    // After reaping, the kernel may reuse the pid, so the destructor must no longer signal it.
    pid_ = -1;

    // A child killed at the deadline normally shows up as signal 9 with timedOut set, and exitCode
    // stays -1.
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signalNumber = WTERMSIG(status);
    }
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    return outcome;
}

ProcessOutcome runChild(const ChildSpec& spec, std::chrono::milliseconds timeout) {
    RunningChild child(spec);
    return child.finish(timeout);
}

std::string describe(const ProcessOutcome& outcome) {
    std::string text = "pid " + std::to_string(outcome.pid) + ": ";
    // Setup errors come first because such a child also exits, with 127, which would otherwise
    // read like the program's own exit code.
    if (!outcome.setupError.empty()) {
        text += "setup failed (" + outcome.setupError + ")";
    } else if (outcome.exited) {
        text += "exit " + std::to_string(outcome.exitCode);
    } else {
        text += "signal " + std::to_string(outcome.signalNumber);
    }
    if (outcome.timedOut) {
        text += " (timed out, killed";
        text += outcome.purgeLockHolders.empty() ? "; no purge lock was held by another process"
                                                 : "; waiting for the purge lock? " + outcome.purgeLockHolders;
        text += ")";
    }
    text += " after " + std::to_string(outcome.elapsed.count()) + " ms";
    text += "\n  stdout: \"" + outcome.standardOutput + "\"";
    text += "\n  stderr: \"" + outcome.standardError + "\"";
    return text;
}

}  // namespace e2e
