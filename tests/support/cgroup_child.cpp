// A piece of a test run in a forked child moved into a memory cgroup first.
#include "cgroup_child.h"

#include "private_lock_folders.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {
void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A write may take only part of the text, so done marks where the next one resumes: if 4096 of
// 5000 bytes go out, the next call offers the last 904. Any error but EINTR ends the loop quietly,
// leaving the reader with a shortened report.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Everything the child writes until it closes the pipe or the deadline passes.
bool readUntilClosed(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
    char chunk[4096];
    for (;;) {
        // The time left is worked out again on each turn, so interrupted polls and a child that
        // writes in small pieces cannot stretch the deadline. Less than a whole millisecond rounds
        // down to 0 and counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd waiting {fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 means every write end is closed, the normal end. A read error also returns true, with
        // the text gathered so far.
        if (n <= 0) {
            return true;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}
}  // namespace

std::string ChildOutcome::describe() const {
    std::string text;
    if (!setupError.empty()) {
        text = "setup failed: " + setupError;
    } else if (exited) {
        text = "exit " + std::to_string(exitCode);
    } else {
        text = "signal " + std::to_string(signalNumber);
        if (timedOut) {
            text += purgeLockHolders.empty() ? " (timed out; no purge lock was held by another process)"
                                             : " (timed out; waiting for the purge lock? " + purgeLockHolders + ")";
        }
    }
    if (!report.empty()) {
        text += "; report: " + report;
    }
    return text;
}

ChildOutcome runInCgroup(const MemoryCgroup& group, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout) {
    ChildOutcome outcome;
    int gate[2] = {-1, -1};
    int result[2] = {-1, -1};
    if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
        // errno is turned into text before the closes below, which may change it. Ends still at -1
        // are skipped.
        outcome.setupError = std::string("pipe: ") + std::strerror(errno);
        closeIfOpen(gate[0]);
        closeIfOpen(gate[1]);
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.setupError = std::string("fork: ") + std::strerror(errno);
        for (int* fd : {&gate[0], &gate[1], &result[0], &result[1]}) {
            closeIfOpen(*fd);
        }
        return outcome;
    }
    if (pid == 0) {
        ::close(gate[1]);
        ::close(result[0]);
        // With its own copy of the write end closed above, the child sees end of file here if the
        // parent closes the gate without writing.
        char go = 0;
        // The parent writes once the child is in the group, or closes the pipe to abandon it.
        if (::read(gate[0], &go, 1) != 1) {
            ::_exit(125);
        }
        // Nothing may unwind past this point, or the forked copy would carry on running its
        // caller's code.
        std::string report;
        try {
            report = body();
        } catch (...) {
            report = "the body threw";
        }
        writeAll(result[1], report);
        ::_exit(0);
    }

    ::close(gate[0]);
    ::close(result[1]);
    if (group.addProcess(pid)) {
        const char go = 1;
        if (::write(gate[1], &go, 1) != 1) {
            outcome.setupError = "cannot release the child into " + group.path();
        }
    } else {
        outcome.setupError = "cannot move the child into " + group.path();
    }
    ::close(gate[1]);

    // The report is read before waitpid, since a child blocked on a full pipe would never exit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!readUntilClosed(result[0], outcome.report, deadline)) {
        outcome.timedOut = true;
        // The holders are looked up before the kill, while the child is still stuck.
        outcome.purgeLockHolders = purgeLockHolders();
        ::kill(pid, SIGKILL);
    }
    ::close(result[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    // After a timeout kill this gives exited false, exitCode -1 and signalNumber 9, which
    // describe() prints as "signal 9 (timed out; ...)".
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

}  // namespace test_support
