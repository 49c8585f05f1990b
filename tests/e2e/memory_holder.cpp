// A process beside the run holding anonymous memory with a pattern checked
// afterwards.
#include "memory_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {
namespace {

constexpr char kReady = 'R';
constexpr char kVerify = 'V';
constexpr char kIntact = 'I';
constexpr char kTorn = 'T';
constexpr int kReadyTimeoutMs = 120'000;
constexpr int kVerifyTimeoutMs = 120'000;

// The holder's own memory must be exactly what it holds: a sanitizer's shadow
// of every word written (ThreadSanitizer's is four times the size) would be
// charged to the cgroup as well, so its pattern loops are not instrumented.
#define HOLDER_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

// A different value in every word, so that a page lost and refilled with
// zeros, or swapped with another page, shows.
HOLDER_UNINSTRUMENTED std::uint64_t patternWord(std::uint64_t index, std::uint64_t seed) {
    return (index + 1) * 0x9E3779B97F4A7C15ULL ^ seed;
}

HOLDER_UNINSTRUMENTED void writePattern(std::uint64_t* words, std::uint64_t wordCount, std::uint64_t seed,
                                        std::chrono::microseconds pausePerMiB) {
    constexpr std::uint64_t kWordsPerMiB = (std::uint64_t{1} << 20) / sizeof(std::uint64_t);
    for (std::uint64_t i = 0; i < wordCount; ++i) {
        words[i] = patternWord(i, seed);
        if (pausePerMiB.count() > 0 && (i + 1) % kWordsPerMiB == 0) {
            ::usleep(static_cast<useconds_t>(pausePerMiB.count()));
        }
    }
}

HOLDER_UNINSTRUMENTED bool patternIntact(const std::uint64_t* words, std::uint64_t wordCount, std::uint64_t seed) {
    for (std::uint64_t i = 0; i < wordCount; ++i) {
        if (words[i] != patternWord(i, seed)) {
            return false;
        }
    }
    return true;
}

// The child only makes system calls and touches its own mapping: see child_process.cpp.
[[noreturn]] void holdInChild(const std::string& cgroupProcsFile, std::uint64_t holdBytes,
                              std::chrono::microseconds pausePerMiB, int commandFd, int reportFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!cgroupProcsFile.empty()) {
        const int procsFd = ::open(cgroupProcsFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (procsFd < 0 || ::write(procsFd, "0", 1) != 1) {
            ::_exit(2);
        }
        ::close(procsFd);
    }

    void* mapping = ::mmap(nullptr, holdBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        ::_exit(3);
    }
    auto* words = static_cast<std::uint64_t*>(mapping);
    const std::uint64_t wordCount = holdBytes / sizeof(std::uint64_t);
    const auto seed = static_cast<std::uint64_t>(::getpid());
    writePattern(words, wordCount, seed, pausePerMiB);
    if (::write(reportFd, &kReady, 1) != 1) {
        ::_exit(4);
    }

    char command = 0;
    ssize_t got = 0;
    do {
        got = ::read(commandFd, &command, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || command != kVerify) {
        ::_exit(0);  // the test went away without asking
    }
    const bool intact = patternIntact(words, wordCount, seed);
    const char verdict = intact ? kIntact : kTorn;
    (void)!::write(reportFd, &verdict, 1);
    ::_exit(intact ? 0 : 1);
}

// One byte from fd within the timeout, or 0.
char readByte(int fd, int timeoutMs) {
    pollfd readable{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&readable, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    char byte = 0;
    if (ready == 1 && ::read(fd, &byte, 1) == 1) {
        return byte;
    }
    return 0;
}

}  // namespace

MemoryHolder::MemoryHolder(const test_support::MemoryCgroup* group, std::uint64_t holdBytes,
                           std::chrono::microseconds pausePerMiB) {
    const std::string cgroupProcsFile = group != nullptr ? group->procsFile() : "";
    // A holder that was killed closes its pipe; writing to it must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int command[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        error_ = "pipe2 failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(command[1]);
        ::close(report[0]);
        holdInChild(cgroupProcsFile, holdBytes, pausePerMiB, command[0], report[1]);
    }
    ::close(command[0]);
    ::close(report[1]);
    commandFd_ = command[1];
    reportFd_ = report[0];
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (readByte(reportFd_, kReadyTimeoutMs) == kReady) {
        ready_ = true;
    } else {
        error_ = "the holder did not report its pattern written";
    }
}

MemoryHolder::~MemoryHolder() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (commandFd_ >= 0) {
        ::close(commandFd_);
    }
    if (reportFd_ >= 0) {
        ::close(reportFd_);
    }
}

bool MemoryHolder::alive() const {
    if (pid_ <= 0) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT: look without reaping, so verifyAndStop can still collect the status.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

bool MemoryHolder::verifyAndStop() {
    if (!ready_ || pid_ <= 0) {
        return false;
    }
    if (::write(commandFd_, &kVerify, 1) != 1) {
        error_ = "the holder is gone: cannot ask it to verify";
    }
    const char verdict = readByte(reportFd_, kVerifyTimeoutMs);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) {
        error_ = "the holder was killed by signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (verdict != kIntact || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = verdict == kTorn ? "the holder's pattern was torn" : "the holder gave no verdict";
        return false;
    }
    return true;
}

}  // namespace e2e
