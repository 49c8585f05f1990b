// Reads what ramsweep-plan reports, through the same platform calls and the
// same demand rule as a run of ramsweep. Only reads: no arena, no lock taken,
// no file created.
#pragma once

#include "plan_report.h"

namespace plan {

PlanReport readPlanReport();

}  // namespace plan
