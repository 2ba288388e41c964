// Stackful fibers for the host kernel: one per task, plus the context of
// whoever drives the core (the simulator's event loop).  Built on the
// low-level context switch of Boost.Context; switches are announced to
// AddressSanitizer so that a sanitizer build sees each fiber's own stack.
//
// Switches are symmetric: any context may hand the thread to any other one
// that is suspended (or not yet started), so a task that blocks can give
// the core straight to the next task without a trip through the driver.
#pragma once

#include <cstddef>

#include <boost/context/detail/fcontext.hpp>

namespace host {

class Fiber {
public:
    using Entry = void (*)(void* arg);

    // A fiber that is never created stands for the context that drives the
    // others: it runs on the thread's own stack, and its state is kept here
    // while it is switched away from.
    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // Prepares the fiber to run entry(arg) on a stack of its own.  The entry
    // must not return: it ends with exitTo.
    void create(Entry entry, void* arg, size_t stackBytes);
    bool created() const { return stack_ != nullptr; }

    // Called on the running context: hands the thread to `to`, and returns
    // when some context hands it back to this one.
    void switchTo(Fiber& to) { jump(to, false); }
    // The running fiber's last switch: it is never resumed and may then be
    // destroyed.
    [[noreturn]] void exitTo(Fiber& to);

    bool running() const { return running_; }

private:
    struct Handover;
    static void trampoline(boost::context::detail::transfer_t t);
    static void landed(boost::context::detail::transfer_t t);
    void jump(Fiber& to, bool finishing);

    boost::context::detail::fcontext_t self_ = nullptr;  // this context, while suspended
    void* stack_ = nullptr;
    size_t stackBytes_ = 0;
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    bool running_ = false;
    // Sanitizer bookkeeping: the stack's bounds (the driver's are learnt at
    // its first switch) and the fake stack kept while switched away.
    const void* stackBottom_ = nullptr;
    size_t stackSize_ = 0;
    void* fakeStack_ = nullptr;
};

}  // namespace host
