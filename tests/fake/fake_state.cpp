// The call log, the script and reset().
#include "fake_state.h"

#include <cstdlib>
#include <utility>

namespace fake::detail {

namespace {
// One value per thread, so workers running at the same time tag their log entries with their own
// operation; 0 means none.
thread_local std::size_t runningOperation = 0;
}  // namespace

State::~State() {
    // Block holds a raw pointer, so destroying the vector alone would leak the memory.
    freeAllBlocks(*this);
}

State& state() {
    // Built on first use, and the language makes that initialization safe across threads.
    static State s;
    return s;
}

void recordLocked(State& s, std::string text) {
    s.calls.push_back(LoggedCall{std::move(text), runningOperation});
}

std::size_t currentOperation() {
    return runningOperation;
}

void setCurrentOperation(std::size_t operation) {
    runningOperation = operation;
}

void freeAllBlocks(State& s) {
    for (Block& block : s.blocks) {
        // Nulling the pointer makes a repeated call harmless, since free ignores null.
        std::free(block.memory);
        block.memory = nullptr;
    }
    s.liveBlockBytes = 0;
}

}  // namespace fake::detail

namespace fake {

using detail::state;

Script& script() {
    // Hands out a reference without locking, so the script must be written while no other thread
    // is calling the fake.
    return state().script;
}

void reset() {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    // Must come before blocks.clear(), which would drop the only pointers to the memory. It also
    // zeroes liveBlockBytes, which is why that counter is not in the list below.
    detail::freeAllBlocks(s);
    s.script = Script{};
    s.calls.clear();
    s.pageSizeCallCount = 0;
    s.statisticsCallCount = 0;
    s.callocCallCount = 0;
    s.operationCount = 0;
    s.pushCount = 0;
    s.issuedLibraryHandle = nullptr;
    s.libraryHandleClosed = false;
    s.zones.clear();
    s.blocks.clear();
    s.queues.clear();
    // Pointers obtained from makeObject dangle from here on.
    s.objects.clear();
}

std::vector<std::string> calls() {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    std::vector<std::string> texts;
    texts.reserve(s.calls.size());
    for (const auto& call : s.calls) {
        texts.push_back(call.text);
    }
    return texts;
}

std::vector<std::string> callsOfOperation(std::size_t operation) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    std::vector<std::string> texts;
    for (const auto& call : s.calls) {
        // Operation 0 selects the entries made outside any queued operation.
        if (call.operation == operation) {
            texts.push_back(call.text);
        }
    }
    return texts;
}

void record(const std::string& entry) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    detail::recordLocked(s, entry);
}

}  // namespace fake
