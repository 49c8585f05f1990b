// NSLog: one line on standard error.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform.h"

namespace platform {

namespace {
// A write of at most PIPE_BUF (4096) bytes to a pipe is atomic, so lines from
// several threads or processes sharing one stderr pipe never interleave.
// Longer texts are cut to fit.
constexpr std::size_t kLineCapacity = 4096;

// "2026-12-15 07:58:32.123 ramsweep[pid:tid] " into buffer; its length, or 0.
std::size_t formatPrefix(char* buffer, std::size_t capacity) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    if (::localtime_r(&now.tv_sec, &local) == nullptr) {
        return 0;
    }
    const std::size_t dateLength = std::strftime(buffer, capacity, "%Y-%m-%d %H:%M:%S", &local);
    if (dateLength == 0) {
        return 0;
    }
    const int rest = std::snprintf(buffer + dateLength, capacity - dateLength, ".%03ld ramsweep[%ld:%ld] ",
                                   static_cast<long>(now.tv_nsec / 1000000), static_cast<long>(::getpid()),
                                   static_cast<long>(::syscall(SYS_gettid)));
    if (rest < 0 || static_cast<std::size_t>(rest) >= capacity - dateLength) {
        return 0;
    }
    return dateLength + static_cast<std::size_t>(rest);
}
// One write of the line to standard error. A pipe whose reader has gone
// (`ramsweep 2>&1 | true`) would raise SIGPIPE and end the run before its
// fallback; a log line is never worth that. So SIGPIPE is blocked in this
// thread for the write, and one raised by it is taken back before unblocking.
// The process's disposition stays as it was: nothing else ramsweep does writes
// to a pipe, and a program it starts inherits no change.
void writeLineKeepingSigpipe(const char* line, std::size_t length) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t previousMask;
    const bool blocked = ::pthread_sigmask(SIG_BLOCK, &sigpipe, &previousMask) == 0;
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    ::sigpending(&pendingBefore);

    ssize_t written = 0;
    do {
        written = ::write(STDERR_FILENO, line, length);
    } while (written < 0 && errno == EINTR);

    // A SIGPIPE that was pending before the write is somebody else's: it stays.
    if (blocked && written < 0 && errno == EPIPE && sigismember(&pendingBefore, SIGPIPE) == 0) {
        const struct timespec noWait {};
        while (::sigtimedwait(&sigpipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    if (blocked) {
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }
}
}  // namespace

void NSLog(const char* format, ...) {
    char line[kLineCapacity];
    std::size_t length = formatPrefix(line, sizeof line);

    // One byte stays free for the newline.
    const std::size_t textCapacity = sizeof line - 1 - length;
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        const int textLength = std::vsnprintf(line + length, textCapacity, format, arguments);
        va_end(arguments);
        if (textLength > 0) {
            // vsnprintf reports the full length and writes what fits, NUL included.
            length += std::min(static_cast<std::size_t>(textLength), textCapacity - 1);
        }
    }
    line[length++] = '\n';

    writeLineKeepingSigpipe(line, length);
}

}  // namespace platform
