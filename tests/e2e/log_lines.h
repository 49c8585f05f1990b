// Reading what ramsweep wrote on standard error: one log line per failure,
//   "2026-12-15 07:58:32.123 ramsweep[pid:tid] text"
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace e2e {

// The texts ramsweep logs, as regular expressions over the part after "] ".
// The code after "fail: " is whatever the failed query returned, never 0.
inline constexpr const char* kHostStatisticsFailLine =
    R"(\[GetPhysMemoryInfo\] get host statics fail: -?[1-9][0-9]*)";
inline constexpr const char* kPageSizeFailLine = R"(\[GetPhysMemoryInfo\] get page size fail: -?[1-9][0-9]*)";
inline constexpr const char* kCopyCurrentSystemFailLine = R"(\[err\] pCPCopyCurrentMacOSX fail)";
inline constexpr const char* kPurgeDiskBuffersFailLine = R"(\[err\] CPOSXPurgeAllDiskBuffers fail)";

struct LogLine {
    std::string timestamp;  // "YYYY-MM-DD hh:mm:ss.mmm"
    long pid = 0;
    long tid = 0;
    std::string text;
};

// The lines of a stream, or nullopt when the last one lacks its newline: a
// line written with one write(2) always ends with it.
std::optional<std::vector<std::string>> splitCompleteLines(std::string_view stream);

// nullopt unless the line has the log format with a plausible date and time.
std::optional<LogLine> parseLogLine(const std::string& line);

// Success when the child's standard error is exactly one log line per pattern,
// in order, each from the child's own pid and main thread (the chain logs only
// there), and its standard output is empty.
::testing::AssertionResult logLinesMatch(const ProcessOutcome& outcome,
                                         const std::vector<std::string>& textPatterns);

}  // namespace e2e
