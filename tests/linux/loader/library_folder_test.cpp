// Where ramsweep looks for its plug-in: only beside its own executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "held_test_plugin.h"
#include "loader_stage.h"
#include "platform.h"
#include "ramsweep.h"

namespace fs = std::filesystem;
using namespace loader_test;

namespace {

std::optional<std::vector<std::string>> systemLibraryFolders() {
    return platform::NSSearchPathForDirectoriesInDomains(platform::NSLibraryDirectory, platform::NSSystemDomainMask,
                                                         true);
}

// Runs `program --print-library-folder` from `workingDirectory` with
// argv[0] = program, and returns what it printed.
std::string libraryFolderPrintedBy(const std::string& program, const fs::path& workingDirectory) {
    std::array<int, 2> pipeFds{};
    if (::pipe(pipeFds.data()) != 0) {
        return "pipe failed";
    }
    // The child alone changes folder, so the test process keeps its own. A relative program name
    // is then resolved by execv from the new folder: "bin/ramsweep" run in <stage>/elsewhere
    // starts <stage>/elsewhere/bin/ramsweep.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        if (::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(127);
        }
        // Exactly two arguments, since main prints the folder only when argc is 2 and would
        // otherwise run the whole test suite in the child.
        char* const childArgv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--print-library-folder"),
                                   nullptr};
        ::execv(program.c_str(), childArgv);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string printed;
    std::array<char, 512> buffer{};
    ssize_t readCount = 0;
    // read returns 0 only once every write end is closed, which is why the parent has just closed
    // its own copy; with it open this loop would never end. Draining the pipe before waitpid also
    // keeps the child from blocking on a full pipe.
    while ((readCount = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0) {
        printed.append(buffer.data(), static_cast<std::size_t>(readCount));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 127 means chdir or execv failed, and 1 means main didn't get exactly one folder.
    // Both come back as text that can't equal an expected path, so the caller's comparison fails
    // and shows it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    // main ends the path with a newline; dropping that one character lets the result compare equal
    // to a path string.
    if (!printed.empty() && printed.back() == '\n') {
        printed.pop_back();
    }
    return printed;
}

// Resetting before as well as after each test also clears what an aborted earlier run left behind.
class LibraryFolder : public ::testing::Test {
protected:
    void SetUp() override { resetStage(); }
    void TearDown() override { resetStage(); }
};

TEST_F(LibraryFolder, IsLibRamsweepBesideTheExecutablesFolder) {
    const auto folders = systemLibraryFolders();
    ASSERT_TRUE(folders.has_value());
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(folders->front(), expectedLibraryFolder().string());
}

TEST_F(LibraryFolder, OnlyTheSystemLibraryDirectoryIsKnown) {
    struct Case {
        int directory;
        int domainMask;
    };
    constexpr int kApplicationDirectory = 1;
    constexpr int kUserDomainMask = 1;
    constexpr int kAllDomainsMask = 0xffff;
    // The wrong directory with the right mask, then the right directory with two wrong masks, then
    // zero for both: one matching half must not be enough to get an answer.
    for (const Case& query : {Case{kApplicationDirectory, platform::NSSystemDomainMask},
                              Case{platform::NSLibraryDirectory, kUserDomainMask},
                              Case{platform::NSLibraryDirectory, kAllDomainsMask}, Case{0, 0}}) {
        EXPECT_FALSE(platform::NSSearchPathForDirectoriesInDomains(query.directory, query.domainMask, true))
            << "directory " << query.directory << ", domain " << query.domainMask;
    }
    // The last argument asks for tilde expansion. The expected folder is an absolute path without
    // a tilde, so both values must give the same list.
    EXPECT_EQ(platform::NSSearchPathForDirectoriesInDomains(platform::NSLibraryDirectory,
                                                            platform::NSSystemDomainMask, false),
              systemLibraryFolders());
}

// A copy of ramsweep started through a symlink, or by a relative name from
// another folder, still finds the folder beside the real executable.
TEST_F(LibraryFolder, FollowsTheRealExecutableNotHowItWasStarted) {
    const fs::path elsewhere = stageRoot() / "elsewhere";
    makeFolders(elsewhere / "bin");
    // A decoy: a lookup that used the symlink's own location would arrive at this existing folder,
    // <stage>/elsewhere/lib/ramsweep, and print it instead of the real one.
    makeFolders(elsewhere / "lib" / "ramsweep");
    fs::create_symlink(fs::canonical("/proc/self/exe"), elsewhere / "bin" / "ramsweep");

    // First an absolute name run from the root folder, then a relative one, so that neither
    // argv[0] nor the working directory can account for the right answer.
    EXPECT_EQ(libraryFolderPrintedBy((elsewhere / "bin" / "ramsweep").string(), "/"),
              expectedLibraryFolder().string());
    EXPECT_EQ(libraryFolderPrintedBy("bin/ramsweep", elsewhere), expectedLibraryFolder().string());
}

// Nothing a caller controls (loader path, home, data and config folders, the
// working directory) changes which plug-in is found and loaded, even with a
// planted plug-in at each place one of them could point to.
TEST_F(LibraryFolder, EnvironmentAndWorkingDirectoryChangeNothing) {
    const auto before = systemLibraryFolders();

    const fs::path planted = stageRoot() / "planted";
    // The layouts match the variables set below: lib/ramsweep for the loader path, Library and
    // .local/lib for the home folder.
    for (const fs::path& plantedFramework :
         {planted / "lib/ramsweep/PrivateFrameworks/CoreProfile.framework",
          planted / "Library/PrivateFrameworks/CoreProfile.framework",
          planted / ".local/lib/ramsweep/PrivateFrameworks/CoreProfile.framework"}) {
        makeFolders(plantedFramework);
        // The planted copies differ from the staged plug-in in having no symbols, so loading one
        // shows up as a failed purge.
        copyAsNewFile(TEST_PLUGIN_NO_SYMBOLS, plantedFramework / "CoreProfile");
    }
    stagePlugin(TEST_PLUGIN_FULL);
    HeldTestPlugin held(stagedPluginPath());
    ASSERT_TRUE(held.isOpen());
    held.configure(TestPluginBehaviour{0, 0, 0, 0});

    std::int32_t status = -1;
    std::optional<std::vector<std::string>> during;
    {
        // These guards last until the end of the block, so both calls run under the changed
        // settings and the checks after it run with the old ones restored.
        const ScopedEnv loaderPath("LD_LIBRARY_PATH", (planted / "lib").string() + ":" +
                                                          (planted / "lib/ramsweep").string());
        const ScopedEnv home("HOME", planted.string());
        const ScopedEnv dataDirs("XDG_DATA_DIRS", planted.string());
        const ScopedEnv configHome("XDG_CONFIG_HOME", planted.string());
        const ScopedWorkingDirectory inPlanted(planted);
        during = systemLibraryFolders();
        status = purgeRamByCoreProfile();
    }

    EXPECT_EQ(during, before);
    EXPECT_EQ(status, 0) << "a planted plug-in without symbols was loaded";
    // The count is read from the object opened at the staged path, so 1 shows that the purge
    // reached that very file, and did so once.
    EXPECT_EQ(held.counters().purgeCalls, 1);
}

}  // namespace
