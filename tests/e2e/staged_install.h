// A copy of the built ramsweep in a prefix of its own, laid out as an
// installation: <prefix>/bin/ramsweep and, when asked for, the disk-buffer
// plug-in at <prefix>/lib/ramsweep/PrivateFrameworks/CoreProfile.framework/.
// Without the plug-in the second way fails without a line, which lets a test
// steer the chain from outside the process.
#pragma once

#include <string>

#include "scratch_folder.h"

namespace e2e {

enum class PlugIn { kAbsent, kPresent };

class StagedInstall {
public:
    // Under base, or the temporary folder when base is empty.
    explicit StagedInstall(PlugIn plugIn, const std::string& base = "");

    bool valid() const { return !executable_.empty(); }
    const std::string& executable() const { return executable_; }
    const std::string& prefix() const { return scratch_.root(); }

private:
    test_support::ScratchFolder scratch_;
    std::string executable_;
};

}  // namespace e2e
