// Every way a /proc/meminfo text can be wrong, each made from a sound text (a
// captured fixture or the live file). The counter parser must refuse each, and
// a run of ramsweep must fail its snapshot on each with EINVAL: the parser's
// test and the end-to-end test both drive this one table.
#pragma once

#include <span>
#include <string>

namespace test_support {

struct MeminfoJunk {
    const char* name;  // also a test name: letters and digits only
    std::string (*edit)(const std::string& sound);
};

std::span<const MeminfoJunk> meminfoJunk();

}  // namespace test_support
