// The loader tests' entry point. With --print-library-folder the binary only
// prints the library folder it finds, so that a test can run a copy of it
// from elsewhere (through a symlink, from another working directory).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "private_lock_folders.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-library-folder") == 0) {
        const auto folders = platform::NSSearchPathForDirectoriesInDomains(platform::NSLibraryDirectory,
                                                                           platform::NSSystemDomainMask, true);
        if (!folders || folders->size() != 1) {
            return 1;
        }
        std::printf("%s\n", folders->front().c_str());
        return 0;
    }
    (void)test_support::enterPrivateLockFolders();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
