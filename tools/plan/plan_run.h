// ramsweep-plan --run: one run of the installed ramsweep, with what it found
// before and after. The only part of ramsweep-plan that changes anything,
// and only by running ramsweep itself.
#pragma once

#include "run_report.h"

namespace plan {

// Reads, runs the ramsweep beside this program once, reads again, and reads
// from the two what the run did (run_reading.h).
RunReport runOnceAndReport();

}  // namespace plan
