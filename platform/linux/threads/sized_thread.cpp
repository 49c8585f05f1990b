// Threads with a stack size of the system's choosing, whatever RLIMIT_STACK
// says.
#include "threads/sized_thread.h"

#include <memory>
#include <new>
#include <utility>

namespace platform {

namespace {
// Takes ownership of the heap-allocated function that start() passes, so it is freed on the new
// thread once the body returns.
void* runBody(void* argument) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

// Frees the attributes on every path out of start().
class ThreadAttributes {
public:
    ThreadAttributes() noexcept : valid_(::pthread_attr_init(&attributes_) == 0) {}
    ~ThreadAttributes() {
        if (valid_) {
            ::pthread_attr_destroy(&attributes_);
        }
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    bool setStackBytes(std::size_t bytes) noexcept {
        return valid_ && ::pthread_attr_setstacksize(&attributes_, bytes) == 0;
    }
    const pthread_attr_t* get() const noexcept { return &attributes_; }

private:
    // Must stay declared before valid_: members initialize in this order, and zeroing this after
    // pthread_attr_init would wipe its result.
    pthread_attr_t attributes_{};
    bool valid_;
};
}  // namespace

SizedThread::~SizedThread() {
    join();
}

// The source ends up not started, so just one object joins the thread; joining it twice is
// undefined.
SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
    if (this != &other) {
        // Waits for this object's own thread first, since overwriting its handle would leave it
        // unjoinable.
        join();
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

bool SizedThread::start(std::function<void()> body) noexcept {
    // A started object refuses a second body until join(); an empty function would throw when
    // called on the new thread.
    if (started_ || !body) {
        return false;
    }
    ThreadAttributes attributes;
    if (!attributes.setStackBytes(kStackBytes)) {
        return false;
    }
    auto* owned = new (std::nothrow) std::function<void()>(std::move(body));
    if (owned == nullptr) {
        return false;
    }
    if (::pthread_create(&thread_, attributes.get(), runBody, owned) != 0) {
        // runBody never ran, so ownership is still here.
        delete owned;
        return false;
    }
    started_ = true;
    return true;
}

void SizedThread::join() noexcept {
    if (started_) {
        ::pthread_join(thread_, nullptr);
        // Makes a repeated join(), such as the destructor's, do nothing.
        started_ = false;
    }
}

}  // namespace platform
