// A copy of the built ramsweep laid out as an installation in a prefix of its
// own.
#include "staged_install.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "e2e_environment.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {
// Errors come back as false, not as exceptions from copy_file. The chmod runs only after a good
// copy and sets 0755 whatever mode the source had.
bool copyExecutable(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error && ::chmod(to.c_str(), 0755) == 0;
}
}  // namespace

// Sets executable_ only as the last step, so each early return leaves valid() false.
StagedInstall::StagedInstall(PlugIn plugIn, const std::string& base) : scratch_(base) {
    const std::string bin = scratch_.makeDirectory("bin");
    if (bin.empty()) {
        return;
    }
    // A plug-in that cannot be staged ends the construction; otherwise a kPresent install could
    // pass for a valid one while behaving like kAbsent.
    if (plugIn == PlugIn::kPresent) {
        const std::string framework = scratch_.makeDirectory("lib/ramsweep/PrivateFrameworks/CoreProfile.framework");
        if (framework.empty() || !copyExecutable(kPlugInPath, framework + "/CoreProfile")) {
            return;
        }
    }
    const std::string executable = bin + "/ramsweep";
    if (copyExecutable(kRamsweepPath, executable)) {
        executable_ = executable;
    }
}

}  // namespace e2e
