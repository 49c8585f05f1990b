// The [campaign] line each run of a scenario writes for campaign.sh's table.
#include "campaign_report.h"

#include <cstdio>

namespace e2e {

void reportCampaignRun(const std::string& scenario, const ProcessOutcome& outcome, std::uint64_t oomKills,
                       int processesLost) {
    std::string exitText;
    // The first match wins, so a timeout is reported as timed_out even if an exit code or signal
    // is also recorded. Death by signal 9 gives signal_9.
    if (!outcome.setupError.empty()) {
        exitText = "not_started";
    } else if (outcome.timedOut) {
        exitText = "timed_out";
    } else if (outcome.exited) {
        exitText = std::to_string(outcome.exitCode);
    } else {
        exitText = "signal_" + std::to_string(outcome.signalNumber);
    }
    std::printf("[campaign] scenario=%s exit=%s oom_kills=%llu lost=%d elapsed_ms=%lld\n", scenario.c_str(),
                exitText.c_str(), static_cast<unsigned long long>(oomKills), processesLost,
                static_cast<long long>(outcome.elapsed.count()));
    // Stdout is fully buffered when it goes to a pipe or file; unflushed, the line would be lost
    // if the test process crashed later.
    std::fflush(stdout);
}

}  // namespace e2e
