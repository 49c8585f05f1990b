// ramsweep-plan's command line parsed.
#include "plan_options.h"

#include <string_view>

namespace plan {

// Reads the arguments from left to right, skipping the program's name, and keeps one action plus
// the separate run flag. With no arguments the defaults stand: text output and no run.
Options parseOptions(int argc, const char* const* argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        Options::Action action = Options::Action::usageError;
        // A flag beside the action and not an action itself, so it combines with --json in either
        // order; continue keeps it from reaching the choice of action below.
        if (argument == "--run") {
            options.run = true;
            continue;
        }
        if (argument == "--json") {
            action = Options::Action::json;
        } else if (argument == "--help" || argument == "-h") {
            action = Options::Action::help;
        } else if (argument == "--version") {
            action = Options::Action::version;
        } else {
            // The first unknown argument ends the parse and discards what was gathered: "--run
            // --foo --help" gives usageError with "--foo" and run false.
            return {Options::Action::usageError, std::string(argument), false};
        }
        // --help and --version win over --json, whatever the order.
        if (options.action == Options::Action::text || options.action == Options::Action::json) {
            // Once help or version is chosen it stays, so of those two the first given wins:
            // "--version --help" prints the version, while "--json --help" moves from json to
            // help.
            options.action = action;
        }
    }
    return options;
}

std::string usageLine() {
    return "usage: ramsweep-plan [--run] [--json] [--help] [--version]\n";
}

// Opens with the usage line, whose own newline makes the next one a blank line. The options are
// listed by hand, so one added to parseOptions needs its entry here and in usageLine.
std::string helpText() {
    return usageLine() +
           "\n"
           "Shows what a run of ramsweep would do now, and changes nothing: it takes\n"
           "no memory, holds no lock and creates no file (except with --run).\n"
           "\n"
           "  the page size and the four page counts (free, inactive, active, wired)\n"
           "  the memory cgroup whose limit applies, or why none does\n"
           "  the demand band, the demand in bytes, the workers and each one's pages\n"
           "  what a run started now would evict (\"a run now\")\n"
           "  whether another process holds the purge lock (a run would wait for it),\n"
           "  or none can be had (a run would not press)\n"
           "\n"
           "  the disk-buffer way a run would take if the pressure purge failed\n"
           "  (host-wide drop, group reclaim or none), and why\n"
           "\n"
           "  --run      runs the ramsweep installed beside this program once and\n"
           "             reports before and after: the counts, the cache, the band\n"
           "             and demand; what it evicted (bytes and share of the cache),\n"
           "             the change in free memory, whether a user would notice, the\n"
           "             way that worked and how much, the time and exit status\n"
           "  --json     one JSON object instead of lines of text\n"
           "  --help     this text\n"
           "  --version  the version\n"
           "\n"
           "Exit status: 0, 1 when the memory could not be measured, 2 for a bad argument;\n"
           "with --run, ramsweep's own exit status (1 if it could not be started or\n"
           "was ended by a signal).\n";
}

}  // namespace plan
