// The fake platform's shared state: one mutex guards all of it, because the
// pressure purge's workers call into the fake from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace platform {
struct malloc_zone_t {
    bool destroyed = false;
};

struct OperationQueue {
    struct Pending {
        std::size_t operation;
        std::function<void()> block;
    };
    std::vector<Pending> pending;
};
}  // namespace platform

namespace fake::detail {

struct LoggedCall {
    std::string text;
    std::size_t operation;
};

struct Block {
    platform::malloc_zone_t* zone;
    std::size_t operation;
    std::size_t itemCount;
    std::size_t itemSizeBytes;
    unsigned char* memory;            // null once its zone is destroyed
    std::vector<unsigned char> kept;  // the bytes at destruction
};

struct FakeObject {
    CFObjectHeader header;  // the layout the plug-in's objects have
    std::string name;
    int releaseCount = 0;
};

struct State {
    std::mutex mutex;
    Script script;
    std::vector<LoggedCall> calls;

    std::size_t pageSizeCallCount = 0;
    std::size_t statisticsCallCount = 0;
    std::size_t callocCallCount = 0;
    std::size_t liveBlockBytes = 0;
    std::size_t operationCount = 0;
    std::size_t pushCount = 0;
    const void* issuedLibraryHandle = nullptr;
    bool libraryHandleClosed = false;

    std::vector<std::unique_ptr<platform::malloc_zone_t>> zones;
    std::vector<Block> blocks;
    std::vector<std::unique_ptr<platform::OperationQueue>> queues;
    std::vector<std::unique_ptr<FakeObject>> objects;

    ~State();
};

State& state();

// Appends an entry; the caller holds state().mutex.
void recordLocked(State& s, std::string text);

// The operation the calling thread is running for the fake queue (0: none).
std::size_t currentOperation();
void setCurrentOperation(std::size_t operation);

// Frees every block's memory; the caller holds state().mutex.
void freeAllBlocks(State& s);

}  // namespace fake::detail
