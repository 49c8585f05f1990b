// Every way a /proc/meminfo text can be wrong, made from a sound one.
#include "meminfo_junk.h"

#include <cstdint>
#include <string>

#include "fixture_text.h"

namespace test_support {
namespace {

// The value of a "Name:   123 kB" line, in kB; 0 when there is none.
std::uint64_t counterKiB(const std::string& text, const std::string& name) {
    // Finds the name anywhere in the text, not just at the start of a line: "Free" would already
    // hit inside "MemFree:". Pass the counter's full name.
    const auto line = text.find(name + ":");
    if (line == std::string::npos) {
        return 0;
    }
    // The search starts at the colon, past the name, so a digit within the name is not taken for
    // the value.
    const auto digits = text.find_first_of("0123456789", line + name.size());
    // stoull stops at the first character that is no digit, so the rest of the text may follow:
    // "123 kB\n..." gives 123. It throws std::out_of_range for a value past 64 bits.
    return digits == std::string::npos ? 0 : std::stoull(text.substr(digits));
}

// The `name` line set 1 kB above the `bound` counter: a count that cannot be.
std::string above(const std::string& text, const std::string& name, const std::string& bound) {
    // With MemTotal at 16000 kB, MemAvailable becomes 16001 kB. A bound missing from the text
    // counts as 0 and gives 1 kB; a missing `name` line leaves the text unchanged.
    return replaceLine(text, name + ":", name + ":   " + std::to_string(counterKiB(text, bound) + 1) + " kB");
}

// Most edits need their line in the sound text, as a key without a match returns that text still
// sound; the appending ones need it to end in a newline. The binary entry passes its length, 19,
// because the string would otherwise end at the \0. 18014398509481984 is 2^54: it fits 64 bits,
// but times 1024 it is 2^64, one too many. The two "Past64Bits" values do not fit even before
// that. A repeated field comes both right after its line with the same value and at the end with a
// fixed one.
const MeminfoJunk kJunk[] = {
    {"MeminfoEmpty", [](const std::string&) { return std::string(); }},
    {"MeminfoCutMidLine", [](const std::string& t) { return cutInsideLine(t, "Inactive(file):"); }},
    {"MeminfoCutBeforeMemAvailable", [](const std::string& t) { return cutBeforeLine(t, "MemAvailable:"); }},
    {"MeminfoCutBeforeSwapTotal", [](const std::string& t) { return cutBeforeLine(t, "SwapTotal:"); }},
    {"MeminfoJunk", [](const std::string&) { return std::string("this is not meminfo\n"); }},
    {"MeminfoBinaryJunk", [](const std::string&) { return std::string("MemTotal:\0\xff\xfe 12 kB\n", 19); }},
    {"MeminfoMissingMemAvailable", [](const std::string& t) { return removeLine(t, "MemAvailable:"); }},
    {"MeminfoMissingMemFree", [](const std::string& t) { return removeLine(t, "MemFree:"); }},
    {"MeminfoMissingInactiveFile", [](const std::string& t) { return removeLine(t, "Inactive(file):"); }},
    {"MeminfoMissingSwapFree", [](const std::string& t) { return removeLine(t, "SwapFree:"); }},
    {"MeminfoKibTimes1024Overflows",
     [](const std::string& t) { return replaceLine(t, "MemTotal:", "MemTotal:       18014398509481984 kB"); }},
    {"MeminfoValuePast64Bits",
     [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:        184467440737095516150 kB"); }},
    {"MeminfoMemTotalPast64Bits",
     [](const std::string& t) { return replaceLine(t, "MemTotal:", "MemTotal:       99999999999999999999 kB"); }},
    {"MeminfoMemAvailableAboveMemTotal", [](const std::string& t) { return above(t, "MemAvailable", "MemTotal"); }},
    {"MeminfoMemFreeAboveMemTotal", [](const std::string& t) { return above(t, "MemFree", "MemTotal"); }},
    {"MeminfoInactiveFileAboveMemTotal", [](const std::string& t) { return above(t, "Inactive(file)", "MemTotal"); }},
    {"MeminfoSwapFreeAboveSwapTotal", [](const std::string& t) { return above(t, "SwapFree", "SwapTotal"); }},
    {"MeminfoMemTotalZero", [](const std::string& t) { return replaceLine(t, "MemTotal:", "MemTotal:              0 kB"); }},
    {"MeminfoNegativeValue", [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:             -1 kB"); }},
    {"MeminfoNegativeDirty", [](const std::string& t) { return replaceLine(t, "Dirty:", "Dirty:            -45676 kB"); }},
    {"MeminfoJunkInAValue", [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:         12a3448 kB"); }},
    {"MeminfoUnitOtherThanKib",
     [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:            100 MB"); }},
    {"MeminfoTrailingText",
     [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:            100 kB extra"); }},
    {"MeminfoCounterWithoutUnit",
     [](const std::string& t) { return replaceLine(t, "MemFree:", "MemFree:         1203448"); }},
    {"MeminfoRepeatedLine", [](const std::string& t) { return duplicateLine(t, "MemFree:"); }},
    {"MeminfoFieldGivenTwiceAtTheEnd", [](const std::string& t) { return t + "MemFree:         1203448 kB\n"; }},
    {"MeminfoLineOfJunk", [](const std::string& t) { return t + "hello world\n"; }},
    {"MeminfoLineWithoutAValue", [](const std::string& t) { return t + "Bogus:\n"; }},
};

}  // namespace

// The span takes its length from the array, so a new entry reaches every caller without a count to
// update. The array lives as long as the program, so the span may be kept.
std::span<const MeminfoJunk> meminfoJunk() {
    return kJunk;
}

}  // namespace test_support
