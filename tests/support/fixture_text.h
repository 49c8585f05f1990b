// Edits of a kernel file's text, to make bad-input fixtures from a live copy
// or a captured one: each names the first line whose text, leading blanks
// ignored on both sides, starts with `key`. A key that matches no line leaves
// the text as it was.
#pragma once

#include <string>

namespace test_support {

// The whole file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);

std::string replaceLine(const std::string& text, const std::string& key, const std::string& newLine);
std::string removeLine(const std::string& text, const std::string& key);
std::string duplicateLine(const std::string& text, const std::string& key);
// Everything before the middle of the line: a read cut short mid-line.
std::string cutInsideLine(const std::string& text, const std::string& key);
// Everything before the line: complete lines, the rest missing.
std::string cutBeforeLine(const std::string& text, const std::string& key);

}  // namespace test_support
