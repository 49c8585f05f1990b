// ramsweep's log lines read back from its standard error and checked.
#include "log_lines.h"

#include <regex>

namespace e2e {

// Consumes the view from the front. An empty stream gives an empty list, not nullopt, and
// "a\n\nb\n" gives "a", "" and "b". With "a\nb" the unfinished "b" discards the whole result, "a"
// included.
std::optional<std::vector<std::string>> splitCompleteLines(std::string_view stream) {
    std::vector<std::string> lines;
    while (!stream.empty()) {
        const auto newline = stream.find('\n');
        if (newline == std::string_view::npos) {
            return std::nullopt;
        }
        lines.emplace_back(stream.substr(0, newline));
        stream.remove_prefix(newline + 1);
    }
    return lines;
}

std::optional<LogLine> parseLogLine(const std::string& line) {
    // Static, so the pattern is compiled once. The code below relies on the group numbers: 1 is
    // the whole timestamp, 2 to 7 its fields from year to second, 8 and 9 the ids, 10 the text.
    static const std::regex format(
        R"(^((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{3}) ramsweep\[(\d+):(\d+)\] (.*)$)");
    std::smatch match;
    if (!std::regex_match(line, match, format)) {
        return std::nullopt;
    }
    const auto field = [&match](int index) { return std::stoi(match[index].str()); };
    // The digits cannot be negative, so hour, minute and second need only upper bounds; second 60
    // admits a leap second. Days are not checked against the month: February 31 passes.
    const bool plausible = field(2) >= 2000 && field(3) >= 1 && field(3) <= 12 && field(4) >= 1 &&
                           field(4) <= 31 && field(5) <= 23 && field(6) <= 59 && field(7) <= 60;
    if (!plausible) {
        return std::nullopt;
    }
    return LogLine{match[1].str(), std::stol(match[8].str()), std::stol(match[9].str()), match[10].str()};
}

::testing::AssertionResult logLinesMatch(const ProcessOutcome& outcome,
                                         const std::vector<std::string>& textPatterns) {
    if (!outcome.standardOutput.empty()) {
        return ::testing::AssertionFailure() << "standard output is not empty\n" << describe(outcome);
    }
    const auto lines = splitCompleteLines(outcome.standardError);
    if (!lines) {
        return ::testing::AssertionFailure() << "the last line on standard error has no newline\n"
                                             << describe(outcome);
    }
    // Equal counts let the loop index textPatterns with the line's own number. An empty pattern
    // list therefore demands a silent standard error.
    if (lines->size() != textPatterns.size()) {
        return ::testing::AssertionFailure() << lines->size() << " lines, expected " << textPatterns.size()
                                             << "\n"
                                             << describe(outcome);
    }
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const auto parsed = parseLogLine((*lines)[i]);
        if (!parsed) {
            return ::testing::AssertionFailure() << "line " << i + 1 << " is not a log line: \"" << (*lines)[i]
                                                 << "\"";
        }
        // On Linux the main thread's id equals the process id, so both are compared with the
        // child's pid.
        if (parsed->pid != outcome.pid || parsed->tid != outcome.pid) {
            return ::testing::AssertionFailure() << "line " << i + 1 << " names [" << parsed->pid << ":"
                                                 << parsed->tid << "], expected [" << outcome.pid << ":"
                                                 << outcome.pid << "]";
        }
        // The pattern must cover the whole text: one ending in "fail: 22" rejects "fail: 221".
        if (!std::regex_match(parsed->text, std::regex(textPatterns[i]))) {
            return ::testing::AssertionFailure() << "line " << i + 1 << " says \"" << parsed->text
                                                 << "\", expected /" << textPatterns[i] << "/";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
