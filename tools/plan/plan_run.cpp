#include "plan_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "io/unique_fd.h"
#include "json_string.h"
#include "memory/file_text.h"
#include "plan_format.h"
#include "plan_reading.h"

namespace plan {

namespace {

constexpr const char* kDiskBufferFailLine = "[err] CPOSXPurgeAllDiskBuffers fail";

// ramsweep beside this program: both are installed into one folder. Found from
// the running executable, never from PATH or the environment, so that the
// report is of the ramsweep that this ramsweep-plan describes.
std::string siblingRamsweep() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "";
    }
    const std::string path(self, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + "ramsweep";
}

std::uint64_t hostCacheDrops() {
    const platform::FileText vmstat = platform::readFileText("/proc/vmstat");
    const std::string key = "\ndrop_pagecache ";
    const std::size_t at = ("\n" + vmstat.text).find(key);
    if (vmstat.error != 0 || at == std::string::npos) {
        return 0;
    }
    return std::strtoull(vmstat.text.c_str() + at + key.size() - 1, nullptr, 10);
}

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
    const std::uint64_t dropsBefore = hostCacheDrops();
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
        const std::string why = "ramsweep-plan: cannot run " + executable + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, why.data(), why.size());
        ::_exit(127);
    }
    writeEnd.reset();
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
    outcome.hostCacheDrops = hostCacheDrops() - dropsBefore;
    outcome.peakResidentBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;
    outcome.exited = WIFEXITED(status);
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.logLines = splitLines(log);
    return outcome;
}

bool logged(const RunOutcome& run, std::string_view text) {
    for (const std::string& line : run.logLines) {
        if (line.ends_with(text)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string inferWayTaken(const PlanReport& before, const RunOutcome& run, const PlanReport& after,
                          std::string& basis) {
    if (!run.startError.empty()) {
        basis = "it did not start";
        return "none";
    }
    if (!run.exited) {
        basis = "it was ended by signal " + std::to_string(run.signalNumber);
        return "none";
    }
    if (run.exitStatus != 0) {
        basis = "exit status " + std::to_string(run.exitStatus);
        return "none";
    }
    if (logged(run, kDiskBufferFailLine)) {
        basis = "exit 0 after the disk-buffer way's line: only the last check, that memory can be measured, worked";
        return "memory check only";
    }
    const bool pressed = before.counts && before.demandBytes > 0 && run.peakResidentBytes >= before.demandBytes / 2;
    if (pressed) {
        basis = "its peak resident set reached at least half the demand";
        return "pressure purge";
    }
    if (before.counts && before.demandBytes == 0 && before.lock.pressurePurgeCanRun) {
        basis = "the demand was 0: the pressure purge ends at once, taking nothing";
        return "pressure purge";
    }
    if (run.hostCacheDrops > 0) {
        basis = "the machine's drop_caches count rose during the run";
        return "disk buffers: host-wide drop";
    }
    if (before.cacheScope == "group" && before.cacheBytes && after.cacheBytes &&
        *after.cacheBytes < *before.cacheBytes / 2) {
        basis = "the pressure purge took less than half its demand and the group's cache fell by half or more";
        return "disk buffers: group reclaim";
    }
    basis = "exit 0, but neither the pressure purge's memory nor a drop of cache shows which way it was";
    return "unknown";
}

RunReport runOnceAndReport() {
    RunReport report;
    report.before = readPlanReport();
    report.run = runChild(siblingRamsweep());
    report.after = readPlanReport();
    report.way = inferWayTaken(report.before, report.run, report.after, report.wayBasis);
    return report;
}

namespace {

void row(std::string& out, std::string_view label, const std::string& before, const std::string& after) {
    out += label;
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += before;
    out.append(before.size() < 28 ? 28 - before.size() : 1, ' ');
    out += after;
    out += '\n';
}

std::string pagesText(const std::optional<PageCounts>& counts, std::uint64_t PageCounts::*field, std::uint64_t pageSize) {
    return counts ? std::to_string((*counts).*field) + " (" + humanBytes((*counts).*field * pageSize) + ")" : "unknown";
}

std::string demandText(const PlanReport& report) {
    if (!report.counts) {
        return "none (no reading)";
    }
    if (!report.lock.pressurePurgeCanRun) {
        return "none (no purge lock)";
    }
    return humanBytes(report.demandBytes) + " (" + std::string(bandDemand(report.band)) + ")";
}

std::string statusText(const RunOutcome& run) {
    if (!run.startError.empty()) {
        return "not started: " + run.startError;
    }
    return run.exited ? std::to_string(run.exitStatus) : "signal " + std::to_string(run.signalNumber);
}

std::string runJson(const RunOutcome& run) {
    std::string out = "{\"executable\":" + jsonString(run.executable) + ",\"start_error\":" + jsonOrNull(run.startError);
    out += ",\"exit_status\":" + (run.exited ? std::to_string(run.exitStatus) : std::string("null"));
    out += ",\"signal\":" + (run.signalNumber != 0 ? std::to_string(run.signalNumber) : std::string("null"));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
    out += std::string(",\"seconds\":") + seconds;
    out += ",\"peak_resident_bytes\":" + std::to_string(run.peakResidentBytes);
    out += ",\"host_cache_drops\":" + std::to_string(run.hostCacheDrops);
    out += ",\"log\":[";
    for (std::size_t i = 0; i < run.logLines.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += jsonString(run.logLines[i]);
    }
    return out + "]}";
}

}  // namespace

std::string formatRunText(const RunReport& report) {
    const PlanReport& b = report.before;
    const PlanReport& a = report.after;
    const std::uint64_t size = b.pageSizeBytes;
    std::string out = "ramsweep-plan --run: one run of " + report.run.executable + "\n";
    row(out, "", "before", "after");
    row(out, "free (F)", pagesText(b.counts, &PageCounts::free, size), pagesText(a.counts, &PageCounts::free, size));
    row(out, "inactive (I)", pagesText(b.counts, &PageCounts::inactive, size),
        pagesText(a.counts, &PageCounts::inactive, size));
    row(out, "active", pagesText(b.counts, &PageCounts::active, size), pagesText(a.counts, &PageCounts::active, size));
    row(out, "wired", pagesText(b.counts, &PageCounts::wired, size), pagesText(a.counts, &PageCounts::wired, size));
    row(out, b.cacheScope == "group" ? "cache (group)" : "cache (host)",
        b.cacheBytes ? humanBytes(*b.cacheBytes) : "unknown", a.cacheBytes ? humanBytes(*a.cacheBytes) : "unknown");
    row(out, "demand band", b.counts ? std::string(bandCondition(b.band)) : "-",
        a.counts ? std::string(bandCondition(a.band)) : "-");
    row(out, "demand", demandText(b), demandText(a));
    out += "way taken       " + report.way + " (" + report.wayBasis + ")\n";
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.2f s, peak resident %s", report.run.seconds,
                  humanBytes(report.run.peakResidentBytes).c_str());
    out += std::string("time            ") + timing + "\n";
    out += "exit status     " + statusText(report.run) + "\n";
    if (report.run.logLines.empty()) {
        out += "log             none\n";
    }
    for (const std::string& line : report.run.logLines) {
        out += "log             " + line + "\n";
    }
    return out;
}

std::string formatRunJson(const RunReport& report) {
    std::string before = formatJson(report.before);
    std::string after = formatJson(report.after);
    before.pop_back();  // each ends in a newline
    after.pop_back();
    return "{\"program\":\"ramsweep-plan\",\"action\":\"run\",\"way_taken\":" + jsonString(report.way) +
           ",\"way_basis\":" + jsonString(report.wayBasis) + ",\"run\":" + runJson(report.run) +
           ",\"before\":" + before + ",\"after\":" + after + "}\n";
}

}  // namespace plan
