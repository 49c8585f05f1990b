// ramsweep-plan's command line.
#pragma once

#include <string>

namespace plan {

struct Options {
    enum class Action { text, json, help, version, usageError };
    Action action = Action::text;
    std::string badArgument;  // with usageError: the argument not understood
    // --run: run ramsweep once and report before and after, as text or json.
    bool run = false;
};

Options parseOptions(int argc, const char* const* argv);

// The --help text; the usage line alone goes to standard error on a bad argument.
std::string usageLine();
std::string helpText();

}  // namespace plan
