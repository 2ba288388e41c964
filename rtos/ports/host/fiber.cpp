#include "fiber.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_FIBER_ASAN 1
#endif
#endif

#ifdef HOST_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context::detail;

namespace host {

// Who switched to whom: lives on the stack of the context that switches
// away, which stays suspended until the context landed in has read it.
struct Fiber::Handover {
    Fiber* from;
    Fiber* to;
};

Fiber::~Fiber() { std::free(stack_); }

void Fiber::create(Entry entry, void* arg, size_t stackBytes) {
    entry_ = entry;
    arg_ = arg;
    stackBytes_ = stackBytes;
    stack_ = std::malloc(stackBytes);
    if (stack_ == nullptr) {
        std::abort();  // the host is out of memory: nothing sensible is left
    }
    stackBottom_ = stack_;
    stackSize_ = stackBytes;
    void* top = static_cast<char*>(stack_) + stackBytes;
    self_ = ctx::make_fcontext(top, stackBytes, &Fiber::trampoline);
}

void Fiber::jump(Fiber& to, bool finishing) {
    running_ = false;
    to.running_ = true;
#ifdef HOST_FIBER_ASAN
    __sanitizer_start_switch_fiber(finishing ? nullptr : &fakeStack_, to.stackBottom_, to.stackSize_);
#else
    (void)finishing;
#endif
    Handover h{this, &to};
    landed(ctx::jump_fcontext(to.self_, &h));
}

// In the context switched to, first thing: the one switched away from is
// suspended where the transfer says.
void Fiber::landed(ctx::transfer_t t) {
    const Handover& h = *static_cast<const Handover*>(t.data);
    h.from->self_ = t.fctx;
#ifdef HOST_FIBER_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(h.to->fakeStack_, &bottom, &size);
    if (h.from->stack_ == nullptr) {
        h.from->stackBottom_ = bottom;  // the driver's stack
        h.from->stackSize_ = size;
    }
#endif
}

void Fiber::trampoline(ctx::transfer_t t) {
    Fiber* self = static_cast<const Handover*>(t.data)->to;
    landed(t);
    self->entry_(self->arg_);
    std::fputs("host fiber: an entry returned\n", stderr);
    std::abort();
}

void Fiber::exitTo(Fiber& to) {
    jump(to, true);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace host
