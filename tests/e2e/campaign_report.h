// One line per ramsweep run of a campaign scenario, on standard output:
//   [campaign] scenario=<name> exit=<0|255|signal N|...> oom_kills=<n> lost=<n>
// tests/e2e/campaign.sh adds the lines up into the table of docs/reliability.md.
#pragma once

#include <cstdint>
#include <string>

#include "child_process.h"

namespace e2e {

// processesLost: other processes of the scenario (a holder) that were killed
// or whose memory was found changed.
void reportCampaignRun(const std::string& scenario, const ProcessOutcome& outcome, std::uint64_t oomKills,
                       int processesLost);

}  // namespace e2e
