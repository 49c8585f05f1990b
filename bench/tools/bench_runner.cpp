// Runs one contestant once and appends one CSV row of what it cost.
//
//   bench_runner [--cgroup DIR] [--samples FILE] [--demand-bytes N]
//                --csv FILE --row-prefix "scenario,contestant,..." -- command [args...]
//
// The child joins the memory cgroup DIR (when given) before it execs, and
// offers itself as the first OOM victim. The row
// is: <prefix>,wall_s,cache_before_bytes,cache_after_bytes,free_after_bytes,
// maxrss_kib,minflt,majflt,exit_status,demand_bytes,release_s,child_output:
// the last three from the child's first output line ("demand_bytes=N
// release_s=S ..."), empty when it prints none.
// With --samples, free memory and page cache are written every 10 ms to FILE
// as t_ms,free_bytes,cache_bytes from 50 ms before the start to 300 ms after
// the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory_reading.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSampleInterval = std::chrono::milliseconds(10);
constexpr auto kSampleLead = std::chrono::milliseconds(50);
constexpr auto kSampleTail = std::chrono::milliseconds(300);

struct Options {
    std::string cgroupDir;
    std::string samplesPath;
    std::string csvPath;
    std::string rowPrefix;
    std::string demandBytes;  // recorded when the child prints no demand of its own
    std::vector<char*> command;
};

bool parseOptions(int argc, char** argv, Options& options) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (flag == "--cgroup") options.cgroupDir = value;
        else if (flag == "--samples") options.samplesPath = value;
        else if (flag == "--csv") options.csvPath = value;
        else if (flag == "--row-prefix") options.rowPrefix = value;
        else if (flag == "--demand-bytes") options.demandBytes = value;
        else return false;
    }
    for (; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    options.command.push_back(nullptr);
    return options.command.size() > 1 && !options.csvPath.empty();
}

bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Runs in the forked child: only async-signal-safe work until exec.
[[noreturn]] void becomeContestant(const Options& options, int stdoutFd) {
    if (!options.cgroupDir.empty() &&
        !writeText(options.cgroupDir + "/cgroup.procs", std::to_string(getpid()))) {
        _exit(126);
    }
    // Should anything go wrong, the contestant is the one the kernel kills.
    writeText("/proc/self/oom_score_adj", "1000");
    dup2(stdoutFd, STDOUT_FILENO);
    execvp(options.command[0], options.command.data());
    _exit(127);
}

// The value of "key=" in the child's output, or "".
std::string outputValue(const std::string& output, const std::string& key) {
    const std::size_t at = output.find(key + "=");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + key.size() + 1;
    const std::size_t end = output.find_first_of(" \n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The child's first output line, fit for one CSV field.
std::string firstLine(const std::string& output) {
    std::string line = output.substr(0, output.find('\n'));
    for (char& c : line) {
        if (c == ',' || c == '"') {
            c = ' ';
        }
    }
    return line;
}

struct Sample {
    Clock::time_point at;
    bench::MemoryReading reading;
};

class Sampler {
public:
    explicit Sampler(std::string cgroupDir) : cgroupDir_(std::move(cgroupDir)) {
        thread_ = std::thread([this] { run(); });
    }
    // Samples until kSampleTail after now, then writes the file.
    void finish(Clock::time_point origin, const std::string& path) {
        stopAt_.store(Clock::now() + kSampleTail);
        thread_.join();
        std::ofstream out(path);
        out << "t_ms,free_bytes,cache_bytes\n";
        for (const Sample& sample : samples_) {
            out << std::chrono::duration<double, std::milli>(sample.at - origin).count() << ',' << sample.reading.freeBytes << ',' << sample.reading.cacheBytes << '\n';
        }
    }

private:
    void run() {
        auto next = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (now >= stopAt_.load()) {
                return;
            }
            if (const auto reading = bench::readMemory(cgroupDir_)) {
                samples_.push_back({now, *reading});
            }
            next += kSampleInterval;
            std::this_thread::sleep_until(next);
        }
    }

    std::string cgroupDir_;
    std::atomic<Clock::time_point> stopAt_{Clock::time_point::max()};
    std::vector<Sample> samples_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench_runner [--cgroup DIR] [--samples FILE] [--demand-bytes N] --csv FILE "
                     "[--row-prefix TEXT] -- command [args...]\n");
        return 2;
    }

    std::unique_ptr<Sampler> sampler;
    if (!options.samplesPath.empty()) {
        sampler = std::make_unique<Sampler>(options.cgroupDir);
        std::this_thread::sleep_for(kSampleLead);
    }
    const auto before = bench::readMemory(options.cgroupDir);
    if (!before) {
        std::fprintf(stderr, "bench_runner: cannot read memory counters\n");
        return 1;
    }

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return 1;
    }
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        close(pipeFds[0]);
        becomeContestant(options, pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        return 1;
    }
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = bench::readMemory(options.cgroupDir);
    if (sampler) {
        sampler->finish(start, options.samplesPath);
    }
    if (!after) {
        return 1;
    }
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::ofstream csv(options.csvPath, std::ios::app);
    csv << options.rowPrefix << (options.rowPrefix.empty() ? "" : ",");
    char figures[512];
    std::snprintf(figures, sizeof figures, "%.6f,%llu,%llu,%llu,%ld,%ld,%ld,%d,", wallSeconds,
                  static_cast<unsigned long long>(before->cacheBytes),
                  static_cast<unsigned long long>(after->cacheBytes),
                  static_cast<unsigned long long>(after->freeBytes), usage.ru_maxrss,
                  usage.ru_minflt, usage.ru_majflt, exitStatus);
    const std::string printedDemand = outputValue(output, "demand_bytes");
    csv << figures << (printedDemand.empty() ? options.demandBytes : printedDemand) << ',' << outputValue(output, "release_s")
        << ',' << firstLine(output) << '\n';
    std::fputs(output.c_str(), stdout);
    return exitStatus == 0 ? 0 : 3;
}
