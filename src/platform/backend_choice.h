// The backend of a platform layer, chosen once per process on first use
// (or set by a test) and read without a lock afterwards: every report goes
// through it.
#ifndef KELMO_PLATFORM_BACKEND_CHOICE_H
#define KELMO_PLATFORM_BACKEND_CHOICE_H

#include <atomic>
#include <mutex>

template <class Ops>
class backend_choice {
public:
    // The chosen backend; the first call runs choose() under the lock.
    template <class Choose>
    const Ops *get(Choose choose)
    {
        const Ops *ops = ops_.load(std::memory_order_acquire);
        if (ops)
            return ops;
        std::lock_guard<std::mutex> g(lock_);
        ops = ops_.load(std::memory_order_relaxed);
        if (!ops) {
            ops = choose();
            ops_.store(ops, std::memory_order_release);
        }
        return ops;
    }

    void set(const Ops *ops)
    {
        std::lock_guard<std::mutex> g(lock_);
        ops_.store(ops, std::memory_order_release);
    }

private:
    std::atomic<const Ops *> ops_{nullptr};
    std::mutex lock_;
};

#endif
