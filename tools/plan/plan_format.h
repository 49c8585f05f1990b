// ramsweep-plan's two outputs: lines for a person, or one JSON object.
#pragma once

#include <string>
#include <string_view>

#include "plan_report.h"

namespace plan {

// The band's condition, "F < I <= 2F", and its demand, "F + I/4".
std::string_view bandCondition(DemandBand band);
std::string_view bandDemand(DemandBand band);

std::string formatText(const PlanReport& report);
// One object on one line, ending in a newline.
std::string formatJson(const PlanReport& report);

// text as a JSON string literal, quotes included: ", \ and control
// characters escaped, everything else (UTF-8 included) as it is.
std::string jsonString(std::string_view text);

}  // namespace plan
