// JSON text for ramsweep-plan's --json output.
#pragma once

#include <string>
#include <string_view>

namespace plan {

// text as a JSON string, quotes included. Control characters are escaped and
// well-formed UTF-8 kept whole; a byte that is not (a cgroup name may hold
// any) becomes U+FFFD, so the document stays valid.
std::string jsonString(std::string_view text);

// jsonString, or null for an empty text.
std::string jsonOrNull(const std::string& text);

}  // namespace plan
