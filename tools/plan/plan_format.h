// ramsweep-plan's two outputs: lines for a person, or one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "json_string.h"
#include "plan_report.h"

namespace plan {

// The band's condition, "F < I <= 2F", and its demand, "F + I/4".
std::string_view bandCondition(DemandBand band);
std::string_view bandDemand(DemandBand band);

// "48.2 MiB" or "3.9 GiB": a size a person reads at a glance.
std::string humanBytes(std::uint64_t bytes);

// One line: what a run started now would evict ("evicts up to 256.0 MiB (25 %
// of the group's cache): a quarter of inactive memory, beyond free memory").
std::string expectedEvictionText(const PlanReport& report);

std::string formatText(const PlanReport& report);
// One object on one line, ending in a newline.
std::string formatJson(const PlanReport& report);

}  // namespace plan
