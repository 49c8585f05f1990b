// The loader tests' handle on the staged test plug-in.
#include "held_test_plugin.h"

#include <dlfcn.h>

#include <stdexcept>

namespace loader_test {

// A failed dlopen does not throw: handle_ ends up null, so check isOpen() before calling
// configure() or counters().
HeldTestPlugin::HeldTestPlugin(const std::filesystem::path& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

HeldTestPlugin::~HeldTestPlugin() {
    close();
}

void HeldTestPlugin::configure(const TestPluginBehaviour& behaviour) {
    auto* configureFn = reinterpret_cast<TestPluginConfigureFn>(::dlsym(handle_, "testPluginConfigure"));
    if (configureFn == nullptr) {
        throw std::runtime_error("test plug-in without testPluginConfigure");
    }
    // This also zeroes the plug-in's counters, so configure before the purge and read counters()
    // after it.
    configureFn(&behaviour);
}

TestPluginCounters HeldTestPlugin::counters() const {
    auto* readFn = reinterpret_cast<TestPluginReadCountersFn>(::dlsym(handle_, "testPluginReadCounters"));
    if (readFn == nullptr) {
        throw std::runtime_error("test plug-in without testPluginReadCounters");
    }
    TestPluginCounters counters{};
    readFn(&counters);
    return counters;
}

void HeldTestPlugin::close() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        // Nulling the handle makes the destructor's close() do nothing after an explicit one, so
        // one dlopen is matched by one dlclose.
        handle_ = nullptr;
    }
}

}  // namespace loader_test
