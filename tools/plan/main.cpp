// ramsweep-plan: what a run of ramsweep would do now. Reads, never presses.
#include <cstdio>
#include <string>

#include "plan_format.h"
#include "plan_options.h"
#include "plan_reading.h"
#include "plan_run.h"
#include "run_format.h"

namespace {
// The flush brings a write error, such as a full disk, to light here, while it can still change
// the exit status. Returns 0 or 1, which main can hand on as it is.
int print(std::FILE* stream, const std::string& text) {
    return std::fputs(text.c_str(), stream) < 0 || std::fflush(stream) != 0 ? 1 : 0;
}
}  // namespace

int main(int argc, char** argv) {
    const plan::Options options = plan::parseOptions(argc, argv);
    switch (options.action) {
        case plan::Options::Action::usageError:
            std::fprintf(stderr, "ramsweep-plan: unknown argument '%s'\n", options.badArgument.c_str());
            print(stderr, plan::usageLine());
            // The status is 2 even if the usage line could not be written.
            return 2;
        case plan::Options::Action::help:
            return print(stdout, plan::helpText());
        case plan::Options::Action::version:
            return print(stdout, std::string("ramsweep-plan ") + RAMSWEEP_VERSION + "\n");
        case plan::Options::Action::text:
        case plan::Options::Action::json:
            break;
    }
    const bool json = options.action == plan::Options::Action::json;
    if (options.run) {
        const plan::RunReport report = plan::runOnceAndReport();
        if (print(stdout, json ? plan::formatRunJson(report) : plan::formatRunText(report)) != 0) {
            return 1;
        }
        // ramsweep's own status counts only when it started and exited by itself; a start error or
        // an end by signal gives 1.
        return report.run.exited && report.run.startError.empty() ? report.run.exitStatus : 1;
    }
    const plan::PlanReport report = plan::readPlanReport();
    const std::string text = json ? plan::formatJson(report) : plan::formatText(report);
    if (print(stdout, text) != 0) {
        return 1;
    }
    // A report without counts is still printed in full, with the reason in it; only the status
    // tells a script that the measurement failed.
    return report.counts ? 0 : 1;
}
