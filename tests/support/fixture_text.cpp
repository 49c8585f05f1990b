// Line edits of a kernel file's text, for bad-input fixtures.
#include "fixture_text.h"

#include <fstream>
#include <iterator>

namespace test_support {
namespace {

// Half-open range of one line, its newline included, so text.substr(end) starts at the next line.
// Both stay npos when nothing matched; callers test begin before they cut.
struct LineSpan {
    std::size_t begin = std::string::npos;
    std::size_t end = std::string::npos;  // one past its '\n', or the text's end
};

LineSpan findLine(const std::string& text, const std::string& paddedKey) {
    const std::size_t keyStart = paddedKey.find_first_not_of(" \t");
    const std::string key = keyStart == std::string::npos ? "" : paddedKey.substr(keyStart);
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t newline = text.find('\n', begin);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        // The newline is not among the blanks skipped, so an empty line stops at its own newline
        // and never runs into the next one. Trailing blanks with no newline give npos, which fails
        // the test against end.
        const std::size_t firstNonBlank = text.find_first_not_of(" \t", begin);
        // This is a prefix match: the key "Inactive" would also take "Inactive(file):", so callers
        // end the key with the colon.
        if (firstNonBlank < end && text.compare(firstNonBlank, key.size(), key) == 0) {
            return {begin, end};
        }
        begin = end;
    }
    return {};
}

}  // namespace

std::string readWholeFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::string replaceLine(const std::string& text, const std::string& key, const std::string& newLine) {
    const LineSpan line = findLine(text, key);
    if (line.begin == std::string::npos) {
        return text;
    }
    // The old line's newline goes with it, so one is added back; newLine must come without its
    // own.
    return text.substr(0, line.begin) + newLine + "\n" + text.substr(line.end);
}

std::string removeLine(const std::string& text, const std::string& key) {
    const LineSpan line = findLine(text, key);
    if (line.begin == std::string::npos) {
        return text;
    }
    return text.substr(0, line.begin) + text.substr(line.end);
}

std::string duplicateLine(const std::string& text, const std::string& key) {
    const LineSpan line = findLine(text, key);
    if (line.begin == std::string::npos) {
        return text;
    }
    return text.substr(0, line.end) + text.substr(line.begin, line.end - line.begin) + text.substr(line.end);
}

std::string cutInsideLine(const std::string& text, const std::string& key) {
    const LineSpan line = findLine(text, key);
    if (line.begin == std::string::npos) {
        return text;
    }
    // The length halved counts the newline: "MemFree: 8 kB\n" has 14 characters, so 7 stay and the
    // text ends in "MemFree".
    return text.substr(0, line.begin + (line.end - line.begin) / 2);
}

std::string cutBeforeLine(const std::string& text, const std::string& key) {
    const LineSpan line = findLine(text, key);
    if (line.begin == std::string::npos) {
        return text;
    }
    return text.substr(0, line.begin);
}

}  // namespace test_support
