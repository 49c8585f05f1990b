// The dynamic loader stand-in: the default mode, and which files a root
// process agrees to load.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <filesystem>
#include <functional>
#include <string>

#include "loader_stage.h"
#include "platform.h"
#include "ramsweep.h"
#include "test_plugin.h"

namespace fs = std::filesystem;
using namespace loader_test;

namespace {

constexpr uid_t kNobody = 65534;

class DynamicLoader : public ::testing::Test {
protected:
    void SetUp() override { resetStage(); }
    void TearDown() override { resetStage(); }
};

TEST_F(DynamicLoader, ModeZeroResolvesEverythingNowAndKeepsSymbolsLocal) {
    stagePlugin(TEST_PLUGIN_UNRESOLVED);
    void* lazy = ::dlopen(stagedPluginPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lazy, nullptr) << "the unresolved plug-in should load lazily: " << ::dlerror();
    ::dlclose(lazy);
    EXPECT_EQ(platform::dlopen(stagedPluginPath().c_str(), 0), nullptr);

    stagePlugin(TEST_PLUGIN_FULL);
    void* handle = platform::dlopen(stagedPluginPath().c_str(), 0);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    EXPECT_NE(platform::dlsym(handle, "CPCopyCurrentMacOSX"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "CPCopyCurrentMacOSX"), nullptr) << "loaded RTLD_GLOBAL";
    EXPECT_EQ(platform::dlclose(handle), 0);
}

TEST_F(DynamicLoader, NullPathIsTheMainProgram) {
    void* handle = platform::dlopen(nullptr, 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::dlclose(handle), 0);
}

// Each case changes one thing about the staged plug-in or its folders.
struct OwnershipCase {
    const char* name;
    std::function<void()> change;
    bool loads;
};

void changeMode(const fs::path& path, mode_t mode) {
    fs::permissions(path, fs::perms(mode));
}

void changeOwner(const fs::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("lchown failed: " + path.string());
    }
}

// A system library elsewhere, owned by root and writable by nobody else: safe
// by itself, but not where ramsweep looks.
void linkPluginToSystemLibrary() {
    Dl_info libc{};
    if (::dladdr(reinterpret_cast<void*>(&::printf), &libc) == 0 || libc.dli_fname == nullptr) {
        throw std::runtime_error("cannot locate libc");
    }
    fs::remove(stagedPluginPath());
    fs::create_symlink(fs::canonical(libc.dli_fname), stagedPluginPath());
}

// The layout of a versioned bundle: the executable links to a file deeper in.
void linkPluginToVersionInside() {
    const fs::path version = frameworkFolder() / "Versions" / "A";
    makeFolders(version);
    copyAsNewFile(TEST_PLUGIN_FULL, version / "CoreProfile");
    fs::remove(stagedPluginPath());
    fs::create_symlink("Versions/A/CoreProfile", stagedPluginPath());
}

TEST_F(DynamicLoader, AsRootLoadsOnlyFilesNobodyElseCouldHaveChanged) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the ownership check applies only to a process running as root";
    }
    const fs::path library = expectedLibraryFolder();
    const fs::path privateFrameworks = library / "PrivateFrameworks";
    const OwnershipCase cases[] = {
        {"owned by root, 0755", [] {}, true},
        {"plug-in group-writable", [] { changeMode(stagedPluginPath(), 0775); }, false},
        {"plug-in world-writable", [] { changeMode(stagedPluginPath(), 0757); }, false},
        {"plug-in owned by nobody", [] { changeOwner(stagedPluginPath(), kNobody); }, false},
        {"bundle folder group-writable", [] { changeMode(frameworkFolder(), 0775); }, false},
        {"bundle folder owned by nobody", [] { changeOwner(frameworkFolder(), kNobody); }, false},
        {"sticky world-writable folder", [=] { changeMode(privateFrameworks, 01777); }, false},
        {"library folder world-writable", [=] { changeMode(library, 0777); }, false},
        {"library folder owned by nobody", [=] { changeOwner(library, kNobody); }, false},
        {"symlink to a library outside the library folder", linkPluginToSystemLibrary, false},
        {"symlink to a version inside the bundle", linkPluginToVersionInside, true},
        // The check stops at the library folder: what lies above belongs to
        // the installation.
        {"folder above the library folder writable", [=] { changeMode(library.parent_path(), 0777); }, true},
    };
    for (const OwnershipCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetStage();
        stagePlugin(TEST_PLUGIN_FULL);
        c.change();

        void* handle = platform::dlopen(stagedPluginPath().c_str(), 0);
        EXPECT_EQ(handle != nullptr, c.loads);
        if (handle != nullptr) {
            platform::dlclose(handle);
        }
        std::int32_t status = 0;
        std::string log;
        {
            StderrCapture capture;
            status = purgeRamByCoreProfile();
            log = capture.finish();
        }
        // The full test plug-in answers "purged" until told otherwise.
        EXPECT_EQ(status, c.loads ? 0 : -1);
        EXPECT_EQ(log, "");
        const fs::path loadedFile = fs::canonical(stagedPluginPath());
        if (loadedFile.string().starts_with(stageRoot().string())) {
            EXPECT_FALSE(isLoaded(loadedFile));
        }
    }
}

// Opening a FIFO for reading waits for a writer: a loader that tried would
// hang ramsweep. The child's alarm turns such a hang into a failure.
TEST_F(DynamicLoader, AsRootOnlyARegularFileIsOpened) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the ownership check applies only to a process running as root";
    }
    ASSERT_EQ(::mkfifo(stagedPluginPath().c_str(), 0644), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);
        ::_exit(platform::dlopen(stagedPluginPath().c_str(), 0) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Refused by the loader's own path search too: as root, a bare name would
// let LD_LIBRARY_PATH choose the file.
TEST_F(DynamicLoader, AsRootABareNameIsNotSearchedFor) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the ownership check applies only to a process running as root";
    }
    const ScopedWorkingDirectory inRoot("/");
    EXPECT_EQ(platform::dlopen("libm.so.6", 0), nullptr);
}

}  // namespace
