// Processor count, thread priority and the operation queue.
//
// The queue defers every block to the wait (or to the release), so the log
// keeps each "queue.add" apart from the work it queued.
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "fake_state.h"

namespace {
using Pending = platform::OperationQueue::Pending;

void runOperation(Pending& pending) {
    fake::detail::setCurrentOperation(pending.operation);
    pending.block();
    fake::detail::setCurrentOperation(0);
}

// Runs what the queue holds, without holding the fake's mutex: the blocks call the fake.
void runPending(platform::OperationQueue* queue) {
    std::vector<Pending> work;
    bool onThreads = false;
    {
        auto& s = fake::detail::state();
        const std::lock_guard lock(s.mutex);
        work.swap(queue->pending);
        onThreads = s.script.queueRunsOnThreads;
    }
    if (!onThreads) {
        for (auto& pending : work) {
            runOperation(pending);
        }
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(work.size());
    for (auto& pending : work) {
        threads.emplace_back([&pending] { runOperation(pending); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}
}  // namespace

namespace platform {

std::uint64_t processorCount() {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "processorCount");
    return s.script.processorCount;
}

OperationQueue* newOperationQueue() {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "queue.new");
    if (s.script.queueCreationFails) {
        return nullptr;
    }
    s.queues.push_back(std::make_unique<OperationQueue>());
    return s.queues.back().get();
}

void addOperationWithBlock(OperationQueue* queue, const std::function<void()>& block) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    if (queue == nullptr) {
        fake::detail::recordLocked(s, "queue.add null-queue");
        return;
    }
    fake::detail::recordLocked(s, "queue.add");
    queue->pending.push_back(Pending{++s.operationCount, block});
}

void waitUntilAllOperationsAreFinished(OperationQueue* queue) {
    {
        auto& s = fake::detail::state();
        const std::lock_guard lock(s.mutex);
        fake::detail::recordLocked(s, queue == nullptr ? "queue.wait null-queue" : "queue.wait");
    }
    if (queue != nullptr) {
        runPending(queue);
    }
}

void releaseOperationQueue(OperationQueue* queue) {
    {
        auto& s = fake::detail::state();
        const std::lock_guard lock(s.mutex);
        fake::detail::recordLocked(s, queue == nullptr ? "queue.release null-queue" : "queue.release");
    }
    // A real queue runs its blocks without being waited for; release waits for them.
    if (queue != nullptr) {
        runPending(queue);
    }
}

bool setThreadPriority(double priority) {
    char text[64];
    std::snprintf(text, sizeof text, "setThreadPriority %g", priority);
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, text);
    return true;
}

}  // namespace platform
