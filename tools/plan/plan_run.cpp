// ramsweep-plan --run's process plumbing: ramsweep started beside this
// program with its standard error caught, waited for, timed and measured.
#include "plan_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "cache_drops.h"
#include "io/unique_fd.h"
#include "plan_reading.h"
#include "run_reading.h"

namespace plan {

namespace {

// ramsweep beside this program: both are installed into one folder. Found from
// the running executable, never from PATH or the environment, so that the
// report is of the ramsweep that this ramsweep-plan describes.
std::string siblingRamsweep() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "";
    }
    // readlink adds no terminating null, so the string is built from the returned length.
    const std::string path(self, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    // The slash is kept: "/usr/bin/ramsweep-plan" gives "/usr/bin/ramsweep". An empty result makes
    // runChild report that the path is unknown.
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + "ramsweep";
}

// A final newline adds no empty line, but an empty line in between is kept: "a\n\nb" gives "a", ""
// and "b". A last line without a newline counts as well.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

RunOutcome runChild(const std::string& executable) {
    RunOutcome outcome;
    outcome.executable = executable;
    if (executable.empty()) {
        outcome.startError = "the path of this program is unknown";
        return outcome;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    platform::io::UniqueFd readEnd(pipeFds[0]);
    platform::io::UniqueFd writeEnd(pipeFds[1]);
    // The child writes execv's errno here; a successful execv closes it
    // unwritten (O_CLOEXEC), so an empty read means the program started.
    int execFds[2];
    if (::pipe2(execFds, O_CLOEXEC) != 0) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    platform::io::UniqueFd execErrorRead(execFds[0]);
    platform::io::UniqueFd execErrorWrite(execFds[1]);
    const std::optional<std::uint64_t> dropsBefore = readCacheDrops();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        outcome.startError = std::strerror(errno);
        return outcome;
    }
    if (child == 0) {
        ::dup2(writeEnd.get(), STDERR_FILENO);
        const char* const argv[] = {executable.c_str(), nullptr};
        ::execv(executable.c_str(), const_cast<char* const*>(argv));
        const int execError = errno;
        [[maybe_unused]] const ssize_t written = ::write(execErrorWrite.get(), &execError, sizeof execError);
        ::_exit(127);
    }
    writeEnd.reset();
    execErrorWrite.reset();
    int execError = 0;
    ssize_t execErrorBytes = -1;
    do {
        execErrorBytes = ::read(execErrorRead.get(), &execError, sizeof execError);
    } while (execErrorBytes < 0 && errno == EINTR);
    if (execErrorBytes == static_cast<ssize_t>(sizeof execError)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.startError = "cannot run " + executable + ": " + std::strerror(execError);
        return outcome;
    }
    std::string log;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0) {
            log.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.hostCacheDrops = dropsBetween(dropsBefore, readCacheDrops());
    outcome.peakResidentBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;
    outcome.exited = WIFEXITED(status);
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.logLines = splitLines(log);
    return outcome;
}

}  // namespace

// The second plan is read after the child has been reaped, so the child's own memory no longer
// weighs on the figures.
RunReport runOnceAndReport() {
    RunReport report;
    report.before = readPlanReport();
    report.run = runChild(siblingRamsweep());
    report.after = readPlanReport();
    readRunEffect(report);
    return report;
}

}  // namespace plan
