// NSLog against a real standard error: the line's form, local time, cutting
// of long texts, and whole lines when several threads log at once.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

// Standard error goes into a pipe while the object lives; a reader thread
// drains it so that writers never block on a full pipe.
class CapturedStderr {
public:
    // The old standard error is duplicated first because dup2 then replaces descriptor 2. Closing
    // fds[1] leaves descriptor 2 as this process's only write end, so restoring it in finish() is
    // what ends the stream.
    CapturedStderr() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readFd_ = fds[0];
        savedFd_ = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        // From here until the join, text_ belongs to the reader thread alone.
        reader_ = std::thread([this] {
            char chunk[8192];
            ssize_t n = 0;
            // Ends on 0, when the last write end is closed, and also on a read error.
            while ((n = ::read(readFd_, chunk, sizeof chunk)) > 0) {
                text_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }
    // Covers a test that leaves early: destroying a thread that is still joinable would terminate
    // the process.
    ~CapturedStderr() { finish(); }

    // Restores standard error and returns everything written meanwhile.
    std::string finish() {
        // savedFd_ doubles as the "still capturing" flag, so a second call, such as the
        // destructor's, just returns the same text.
        if (savedFd_ >= 0) {
            ::dup2(savedFd_, STDERR_FILENO);
            ::close(savedFd_);
            savedFd_ = -1;
            // Must follow the dup2 above: while descriptor 2 still points at the pipe, the reader
            // sees no end of file and this would hang.
            reader_.join();
            ::close(readFd_);
        }
        return text_;
    }

private:
    int readFd_ = -1;
    int savedFd_ = -1;
    std::thread reader_;
    std::string text_;
};

// Groups 1 to 7 are date and time, 8 the process, 9 the thread, 10 the message. A dot matches no
// newline, so a full match means exactly one line.
const std::regex kLine(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ramsweep\[(\d+):(\d+)\] (.*)\n)");

// Runs with TZ set to a zone nine hours east of UTC, so that local time and
// UTC differ by hours wherever the test runs.
class LocalTimeZone {
public:
    // POSIX counts offsets west of UTC as positive, hence -9 for a zone to the east.
    LocalTimeZone() {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", "RST-9", 1);
        ::tzset();
    }
    ~LocalTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty means TZ was unset, which the destructor restores as unset, not as an empty value.
    std::optional<std::string> saved_;
};

TEST(Log, OneLineWithLocalTimeProcessAndThread) {
    const LocalTimeZone zone;
    CapturedStderr captured;
    const std::time_t before = std::time(nullptr);
    platform::NSLog("[%s] get host statics fail: %d", "GetPhysMemoryInfo", 22);
    const std::time_t after = std::time(nullptr);
    const std::string text = captured.finish();

    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, kLine)) << '"' << text << '"';
    EXPECT_EQ(match[10].str(), "[GetPhysMemoryInfo] get host statics fail: 22");
    EXPECT_EQ(std::stol(match[8].str()), static_cast<long>(::getpid()));
    EXPECT_EQ(std::stol(match[9].str()), static_cast<long>(::syscall(SYS_gettid)));

    std::tm logged{};
    logged.tm_year = std::stoi(match[1].str()) - 1900;
    logged.tm_mon = std::stoi(match[2].str()) - 1;
    logged.tm_mday = std::stoi(match[3].str());
    logged.tm_hour = std::stoi(match[4].str());
    logged.tm_min = std::stoi(match[5].str());
    logged.tm_sec = std::stoi(match[6].str());
    logged.tm_isdst = -1;
    // A line stamped in UTC would read back 9 * 3600 = 32400 seconds too early and fall below
    // before.
    const std::time_t loggedTime = std::mktime(&logged);  // read back as local time
    EXPECT_GE(loggedTime, before) << "not local time";
    EXPECT_LE(loggedTime, after) << "not local time";
}

TEST(Log, CutsALongTextToOneLine) {
    const std::string longText(100000, 'x');
    CapturedStderr captured;
    platform::NSLog("%s", longText.c_str());
    const std::string text = captured.finish();

    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 4096u) << "one atomic write to a pipe is at most PIPE_BUF bytes";
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, kLine));
    EXPECT_GT(match[10].length(), 3900) << "cut far shorter than needed";
}

TEST(Log, LinesFromSeveralThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    CapturedStderr captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter, so a fragment of another thread's line shows up in
            // the body.
            const std::string payload(1000, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) {
                platform::NSLog("%d %s", t, payload.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Taken only after all writers are joined; otherwise late lines would go to the restored
    // standard error.
    const std::string text = captured.finish();

    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        const std::string withNewline = line + "\n";
        ASSERT_TRUE(std::regex_match(withNewline, match, kLine)) << "torn line: " << line.substr(0, 80);
        const std::string body = match[10].str();
        // An empty body yields '\0' - '0' = -48, which the range check rejects.
        const int t = body[0] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(body, std::to_string(t) + " " + std::string(1000, static_cast<char>('a' + t)));
        ++count;
    }
    // 4 * 200 = 800 lines; catches lines lost whole, which the checks in the loop cannot see.
    EXPECT_EQ(count, kThreads * kLinesEach);
}

}  // namespace
