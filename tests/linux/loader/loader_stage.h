// The staging tree the loader tests run in.
//
// ramsweep finds its plug-in from its own executable's location, so this test
// binary is built into <stage>/bin, and each test places the plug-in it wants
// at <stage>/lib/ramsweep/PrivateFrameworks/CoreProfile.framework/CoreProfile.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace loader_test {

// <stage>: the folder above the one holding this executable, symlinks resolved.
std::filesystem::path stageRoot();
// <stage>/lib/ramsweep, as ramsweep's library folder should come out.
std::filesystem::path expectedLibraryFolder();
std::filesystem::path frameworkFolder();
std::filesystem::path stagedPluginPath();

// Removes <stage>/lib and anything else a test left in the stage, then
// creates the framework folder afresh with mode 0755 at every level.
void resetStage();

// Creates the folder (and its parents) with mode 0755, whatever the umask.
void makeFolders(const std::filesystem::path& folder);

// Copies `source` to `destination` as a new file (a new inode, so the loader
// can't mistake it for an earlier one) with the given mode.
void copyAsNewFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                   mode_t mode = 0755);

// copyAsNewFile to the staged plug-in path.
void stagePlugin(const std::filesystem::path& source);

// Writes text to a file with mode 0755.
void writeFile(const std::filesystem::path& path, const std::string& text);

// Whether the file is loaded in this process now; never loads it.
bool isLoaded(const std::filesystem::path& sharedObject);

// Standard error, caught for the lifetime of the object.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores fd 2 and returns everything written to it meanwhile.
    std::string finish();

private:
    int savedStderr_ = -1;
    int captureFd_ = -1;
};

// Sets an environment variable for one scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool hadValue_ = false;
    std::string oldValue_;
};

// Changes the working directory for one scope, then changes it back.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& folder);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace loader_test
