// The few flags the contestant tools take: "--name value" pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// The value after "--name", or nullopt.
std::optional<std::string> flagValue(int argc, char** argv, const std::string& name);

// "--bytes N" when given, else the demand ramsweep would make now. Prints the
// reason and returns nullopt when neither can be had.
std::optional<std::uint64_t> demandFromArgs(int argc, char** argv);

}  // namespace bench
