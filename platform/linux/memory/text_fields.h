// Strict readers of the decimal numbers and line shapes in /proc and cgroup files.
//
// The kernel writes these files in a fixed form; anything else (a sign, a
// stray letter, a value past 64 bits) means the reading is not to be trusted,
// so every function here refuses it rather than guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::text {

// The whole of text as an unsigned decimal, or nullopt (empty, non-digit, overflow).
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// a * b and a + b, or nullopt when the result does not fit 64 bits.
std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b);
std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b);

// The lines of a kernel file, without their '\n'. nullopt when the text is
// empty or does not end in '\n': the kernel ends every line, so a missing one
// means the read was cut short.
std::optional<std::vector<std::string_view>> completeLines(std::string_view text);

// The fields of one line, split on runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line);

// The fields of one line split on each single space, empty ones kept: where a
// format writes one space between fields that may be empty (mountinfo's mount
// source), runs of spaces would shift every field after the empty one.
std::vector<std::string_view> singleSpaceFields(std::string_view line);

}  // namespace platform::text
