// Reading ramsweep-plan's --json output in the end-to-end tests.
#pragma once

#include <optional>
#include <string>

namespace e2e {

// The text of a JSON member's value that follows "key": in the document (the
// program writes no whitespace), up to the next , or }.
inline std::optional<std::string> jsonMember(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const std::size_t at = json.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + marker.size();
    return json.substr(start, json.find_first_of(",}", start) - start);
}

}  // namespace e2e
