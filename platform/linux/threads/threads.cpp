// Processors, the operation queue and thread priority.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform.h"
#include "threads/sized_thread.h"

namespace platform {

namespace {
// The nice value that setThreadPriority(1.0) reaches at most, even where the
// process may go to -20. Each worker touches memory flat out for as long as
// the demand takes (tens of seconds on a large machine); at -20 a thread
// weighs 87 times a normal one, and one worker per processor would leave the
// machine's other work, kswapd included, to a few percent of the processors.
// At -5 (3 times the weight) the purge wins the processors without freezing
// everything else, and the kernel's own reclaim keeps its share.
constexpr int kHighestNice = -5;
// nice values run from -20 (highest priority) to 19.
constexpr int kLowestNiceLimit = -20;
constexpr int kNiceRange = 20;

pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The lowest nice value this process may set without CAP_SYS_NICE: RLIMIT_NICE
// counts it from 20 downwards ("20 - rlim_cur").
int rlimitNiceFloor() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0) {
        return kNiceRange;
    }
    const rlim_t ceiling = std::min<rlim_t>(limit.rlim_cur, 2 * kNiceRange);
    return kNiceRange - static_cast<int>(ceiling);
}

// The calling thread's nice value moved share of the way from base to floor.
int scaledNice(int base, int floor, double share) {
    return base - static_cast<int>(std::lround(share * static_cast<double>(base - floor)));
}

bool setThreadNice(int nice) {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()), nice) == 0;
}
}  // namespace

std::uint64_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<std::uint64_t>(std::max(CPU_COUNT(&set), 1));
}

bool setThreadPriority(double priority) {
    if (!(priority > 0.0)) {
        return false;  // 0, negative or NaN: nothing to raise
    }
    const double share = std::min(priority, 1.0);
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(currentThreadId()));
    if (base == -1 && errno != 0) {
        return false;
    }
    // With CAP_SYS_NICE the capped top; without it, what RLIMIT_NICE allows.
    for (const int floor : {std::max(kHighestNice, kLowestNiceLimit), std::max(kHighestNice, rlimitNiceFloor())}) {
        if (floor >= base) {
            continue;
        }
        const int target = scaledNice(base, floor, share);
        if (target == base) {
            continue;
        }
        if (setThreadNice(target)) {
            return true;
        }
    }
    return false;
}

struct OperationQueue {
    std::mutex mutex;
    std::vector<SizedThread> threads;
};

OperationQueue* newOperationQueue() {
    return new (std::nothrow) OperationQueue;
}

void addOperationWithBlock(OperationQueue* queue, const std::function<void()>& block) {
    if (queue == nullptr || !block) {
        return;
    }
    // One thread per block: the system queues one per processor, and a thread
    // each lets them all run at once, as the queue may.
    try {
        const std::lock_guard lock(queue->mutex);
        // Room first, so that a started thread always finds its place.
        queue->threads.reserve(queue->threads.size() + 1);
        SizedThread thread;
        if (thread.start(block)) {
            queue->threads.push_back(std::move(thread));
            return;
        }
    } catch (...) {
        // No memory for the room or for the block's copy: it has not started.
    }
    // No thread (EAGAIN) or no memory to be had: the block still runs exactly
    // once, here, outside the lock, so that it may queue more.
    block();
}

void waitUntilAllOperationsAreFinished(OperationQueue* queue) {
    if (queue == nullptr) {
        return;
    }
    // Joined outside the lock, and again until none is left, so that a block
    // that adds another is waited for too.
    for (;;) {
        std::vector<SizedThread> running;
        {
            const std::lock_guard lock(queue->mutex);
            running.swap(queue->threads);
        }
        if (running.empty()) {
            return;
        }
        for (SizedThread& thread : running) {
            thread.join();
        }
    }
}

void releaseOperationQueue(OperationQueue* queue) {
    waitUntilAllOperationsAreFinished(queue);
    delete queue;
}

}  // namespace platform
