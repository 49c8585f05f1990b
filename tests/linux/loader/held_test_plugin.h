// The test's own handle on the staged test plug-in.
//
// Opened before the purge runs, it makes the purge's dlopen find the same
// loaded object, so the test can set the plug-in's answers beforehand and read
// its counters afterwards. Closing it must then unload the plug-in, unless
// the purge forgot its own dlclose.
#pragma once

#include <filesystem>

#include "test_plugin.h"

namespace loader_test {

class HeldTestPlugin {
public:
    explicit HeldTestPlugin(const std::filesystem::path& path);
    ~HeldTestPlugin();
    HeldTestPlugin(const HeldTestPlugin&) = delete;
    HeldTestPlugin& operator=(const HeldTestPlugin&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    void configure(const TestPluginBehaviour& behaviour);
    TestPluginCounters counters() const;
    // Drops the test's reference now.
    void close();

private:
    void* handle_ = nullptr;
};

}  // namespace loader_test
