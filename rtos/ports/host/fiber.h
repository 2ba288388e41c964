// Stackful fibers for the host kernel: one per task, plus the context of
// whoever drives the core (the simulator's event loop).  Switches are
// announced to AddressSanitizer so that a sanitizer build sees each fiber's
// own stack.
//
// Switches are symmetric: any context may hand the thread to any other one
// that is suspended (or not yet started), so a task that blocks can give
// the core straight to the next task without a trip through the driver.
//
// On x86-64 the switch is our own: it keeps only what the calling
// convention asks a callee to keep (the six callee-saved registers; the
// stack pointer in the fiber), because the kernel's ticks switch fibers
// thousands of times a simulated second.  The floating-point control
// words (MXCSR, x87) are not swapped: nothing on the host changes them, so
// every context runs with the same ones.  Elsewhere Boost.Context's switch
// does the work.
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <boost/context/detail/fcontext.hpp>
#define HOST_FIBER_BOOST 1
#endif

#ifndef HOST_FIBER_BOOST
// Where a new fiber's first switch lands (fiber.cpp).
extern "C" __attribute__((visibility("hidden"))) void hostFiberStart(void* handover);
#endif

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
    // The running fiber does what its driver would do on its behalf (the
    // events and handlers of a busy wait, Kernel::waitThroughEvents): it
    // counts as not running meanwhile, until it takes itself back or is
    // switched to again.
    void lend() { running_ = false; }
    void takeBack() { running_ = true; }

private:
    struct Handover;
#ifdef HOST_FIBER_BOOST
    using Suspended = boost::context::detail::fcontext_t;
    static void trampoline(boost::context::detail::transfer_t t);
#else
    using Suspended = void*;  // the saved stack pointer
    friend void ::hostFiberStart(void* handover);
#endif
    static void landed(const Handover& h);
    void jump(Fiber& to, bool finishing);

    Suspended self_ = nullptr;  // this context, while suspended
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
