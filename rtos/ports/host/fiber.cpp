#include "fiber.h"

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

Fiber::~Fiber() { std::free(stack_); }

void Fiber::create(Entry entry, void* arg, size_t stackBytes) {
    entry_ = entry;
    arg_ = arg;
    stackBytes_ = stackBytes;
    stack_ = std::malloc(stackBytes);
    if (stack_ == nullptr) {
        std::abort();  // the host is out of memory: nothing sensible is left
    }
    void* top = static_cast<char*>(stack_) + stackBytes;
    self_ = ctx::make_fcontext(top, stackBytes, &Fiber::trampoline);
}

void Fiber::trampoline(ctx::transfer_t t) {
    Fiber* f = static_cast<Fiber*>(t.data);
    f->driver_ = t.fctx;
#ifdef HOST_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->fiberFakeStack_, &f->driverStackBottom_, &f->driverStackSize_);
#endif
    f->entry_(f->arg_);
    f->exit();
}

void Fiber::resume() {
    running_ = true;
#ifdef HOST_FIBER_ASAN
    __sanitizer_start_switch_fiber(&driverFakeStack_, stack_, stackBytes_);
#endif
    ctx::transfer_t t = ctx::jump_fcontext(self_, this);
#ifdef HOST_FIBER_ASAN
    __sanitizer_finish_switch_fiber(driverFakeStack_, nullptr, nullptr);
#endif
    self_ = t.fctx;
    running_ = false;
}

void Fiber::switchToDriver(bool finishing) {
#ifdef HOST_FIBER_ASAN
    __sanitizer_start_switch_fiber(finishing ? nullptr : &fiberFakeStack_, driverStackBottom_,
                                   driverStackSize_);
#else
    (void)finishing;
#endif
    ctx::transfer_t t = ctx::jump_fcontext(driver_, nullptr);
    // Resumed by the driver again.
    driver_ = t.fctx;
#ifdef HOST_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fiberFakeStack_, &driverStackBottom_, &driverStackSize_);
#endif
}

void Fiber::yield() { switchToDriver(false); }

void Fiber::exit() {
    switchToDriver(true);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace host
