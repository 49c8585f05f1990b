// Strict readers of the numbers and line shapes of /proc and cgroup files.
#include "memory/text_fields.h"

#include <limits>

namespace platform::text {

// The whole text must be digits: a sign, a space or a trailing newline gives nullopt, while
// leading zeros are accepted.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which would wrap silently. At 1844674407370955161 a
        // further 5 gives exactly the 64-bit maximum and passes; a further 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return std::nullopt;
    }
    return sum;
}

// A last line without its newline may have been cut short, so the whole text is refused, as is an
// empty one. Blank lines are kept as empty views, and the final newline means the find below
// always succeeds.
std::optional<std::vector<std::string_view>> completeLines(std::string_view text) {
    if (text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs of spaces and tabs count as one separator, so no field is empty and a blank line gives an
// empty vector.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        result.push_back(line.substr(start, end - start));
        pos = end;
    }
    return result;
}

// Each space separates, so a doubled, leading or trailing one shows up as an empty field: "a  b"
// gives "a", "" and "b". An empty line gives one empty field, never an empty vector.
std::vector<std::string_view> singleSpaceFields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = line.find(' ', pos);
        result.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) {
            return result;
        }
        pos = end + 1;
    }
}

}  // namespace platform::text
