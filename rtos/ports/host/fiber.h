// Stackful fibers for the host kernel: one per task, plus the context of
// whoever drives the core (the simulator's event loop).  Built on the
// low-level context switch of Boost.Context; switches are announced to
// AddressSanitizer so that a sanitizer build sees each fiber's own stack.
#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

namespace host {

class Fiber {
public:
    using Entry = void (*)(void* arg);

    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // Prepares the fiber to run entry(arg) on a stack of its own.
    void create(Entry entry, void* arg, size_t stackBytes);
    bool created() const { return stack_ != nullptr; }

    // Driver side: run the fiber until it yields.  Returns when it does.
    void resume();
    // Fiber side: give the core back to the driver.
    void yield();
    // Fiber side, last call: give the core back and never come back.  The
    // fiber may then be destroyed.
    [[noreturn]] void exit();

    bool running() const { return running_; }

private:
    static void trampoline(boost::context::detail::transfer_t t);
    void switchToFiber();
    void switchToDriver(bool finishing);

    boost::context::detail::fcontext_t self_ = nullptr;    // the fiber, while suspended
    boost::context::detail::fcontext_t driver_ = nullptr;  // the driver, while the fiber runs
    void* stack_ = nullptr;
    size_t stackBytes_ = 0;
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    bool running_ = false;
    // Sanitizer bookkeeping: the driver's stack bounds and fake stacks.
    const void* driverStackBottom_ = nullptr;
    size_t driverStackSize_ = 0;
    void* driverFakeStack_ = nullptr;
    void* fiberFakeStack_ = nullptr;
};

}  // namespace host
