// Path strings and bundles, on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loader_stage.h"
#include "platform.h"

namespace fs = std::filesystem;
using namespace loader_test;

namespace {

// Each row joins a path and a component and compares the whole string. Slashes on both sides of
// the seam collapse into one, so "/a//" and "//b" give "/a/b", while the root's own slash already
// serves as the separator in "/lib". An empty side adds no separator: "" and "lib" stay relative,
// and "/a" gains no trailing slash.
TEST(PathComponent, JoinsWithExactlyOneSeparator) {
    struct Case {
        const char* path;
        const char* component;
        const char* joined;
    };
    for (const Case& c : {
             Case{"/usr/lib/ramsweep", "PrivateFrameworks/CoreProfile.framework",
                  "/usr/lib/ramsweep/PrivateFrameworks/CoreProfile.framework"},
             Case{"/usr/lib/ramsweep/", "PrivateFrameworks", "/usr/lib/ramsweep/PrivateFrameworks"},
             Case{"/usr/lib/ramsweep", "/PrivateFrameworks", "/usr/lib/ramsweep/PrivateFrameworks"},
             Case{"/a//", "//b", "/a/b"},
             Case{"/", "lib", "/lib"},
             Case{"relative", "lib", "relative/lib"},
             Case{"", "lib", "lib"},
             Case{"/a", "", "/a"},
         }) {
        // The rows carry no names, so a failure prints both operands, quoted to make an empty one
        // visible.
        EXPECT_EQ(platform::stringByAppendingPathComponent(c.path, c.component), c.joined)
            << '"' << c.path << "\" + \"" << c.component << '"';
    }
}

class BundleOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        resetStage();
        // Built only after the reset, so the reset that opens a test cannot touch the folders the
        // test relies on.
        root_ = stageRoot() / "bundles";
        makeFolders(root_);
    }
    void TearDown() override { resetStage(); }

    fs::path root_;
};

// The ".framework" suffix decides nothing: a regular file that has it is no bundle, while a
// symbolic link counts because it leads to a folder.
TEST_F(BundleOnDisk, ExistsOnlyAsAFolder) {
    makeFolders(root_ / "Folder.framework");
    writeFile(root_ / "File.framework", "not a folder");
    fs::create_directory_symlink(root_ / "Folder.framework", root_ / "Link.framework");

    EXPECT_TRUE(platform::bundleWithPath((root_ / "Folder.framework").string()));
    EXPECT_TRUE(platform::bundleWithPath((root_ / "Link.framework").string()));
    EXPECT_FALSE(platform::bundleWithPath((root_ / "File.framework").string()));
    EXPECT_FALSE(platform::bundleWithPath((root_ / "Missing.framework").string()));
    EXPECT_FALSE(platform::bundleWithPath(""));
}

// The expected name is the bundle's last path component less ".framework", or the whole component
// where there is no such suffix, as with Plain/Plain.
TEST_F(BundleOnDisk, ExecutableIsTheFileNamedLikeTheBundle) {
    makeFolders(root_ / "CoreProfile.framework");
    writeFile(root_ / "CoreProfile.framework" / "CoreProfile", "code");
    makeFolders(root_ / "Plain");
    writeFile(root_ / "Plain" / "Plain", "code");
    makeFolders(root_ / "Empty.framework");
    // This bundle holds a file named with the suffix kept. The lookup wants "Wrong", so the result
    // is nullopt, the same as for the empty bundle.
    makeFolders(root_ / "Wrong.framework");
    writeFile(root_ / "Wrong.framework" / "Wrong.framework", "code");

    struct Case {
        std::string bundlePath;
        std::optional<std::string> executable;
    };
    for (const Case& c : {
             Case{(root_ / "CoreProfile.framework").string(), (root_ / "CoreProfile.framework/CoreProfile").string()},
             Case{(root_ / "CoreProfile.framework").string() + "/",
                  (root_ / "CoreProfile.framework/CoreProfile").string()},
             Case{(root_ / "Plain").string(), (root_ / "Plain/Plain").string()},
             Case{(root_ / "Empty.framework").string(), std::nullopt},
             Case{(root_ / "Wrong.framework").string(), std::nullopt},
         }) {
        // The Bundle is built straight from the string, not through bundleWithPath, so the row
        // with a trailing slash reaches executablePath unchanged.
        EXPECT_EQ(platform::executablePath(platform::Bundle{c.bundlePath}), c.executable) << c.bundlePath;
    }
}

// The good executable holds just the text "code", which is no shared object, yet load accepts it:
// success here says nothing about whether dlopen would take the file.
TEST_F(BundleOnDisk, LoadsOnlyWhenTheExecutableIsARegularFile) {
    makeFolders(root_ / "Good.framework");
    writeFile(root_ / "Good.framework" / "Good", "code");
    // Puts a folder where the executable belongs, so the path exists and only its type can make
    // load fail.
    makeFolders(root_ / "Folder.framework" / "Folder");
    makeFolders(root_ / "Empty.framework");

    EXPECT_TRUE(platform::load(platform::Bundle{(root_ / "Good.framework").string()}));
    EXPECT_FALSE(platform::load(platform::Bundle{(root_ / "Folder.framework").string()}));
    EXPECT_FALSE(platform::load(platform::Bundle{(root_ / "Empty.framework").string()}));
}

}  // namespace
