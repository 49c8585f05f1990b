// ramsweep-plan --run's two outputs: lines for a person, or one JSON object.
#pragma once

#include <string>

#include "run_report.h"

namespace plan {

// The way and how much it evicted, one line: "pressure purge, evicted 1008.0
// MiB (98 % of the group's cache)".
std::string waySummary(const RunReport& report);

std::string formatRunText(const RunReport& report);
// One object on one line, ending in a newline.
std::string formatRunJson(const RunReport& report);

}  // namespace plan
