#include "fiber.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

#ifndef HOST_FIBER_BOOST
// hostFiberSwitch(save, to, data): pushes the callee-saved registers on
// the running stack, stores the stack pointer in *save, takes `to` as the
// stack pointer, pops the registers saved there and returns into that
// context with `data` as the result (in the context switched to, the
// hostFiberSwitch it was suspended in returns it).  A fiber that has never
// run has a stack made by Fiber::create: six zero registers, then the
// address of hostFiberEntry, which hands `data` to hostFiberStart on a
// stack aligned as a call expects.  Both symbols are hidden: an image and
// the program that loads it each use their own.
extern "C" void* hostFiberSwitch(void** save, void* to, void* data);
extern "C" void hostFiberEntry();
asm(R"(
    .text
    .p2align 4
    .globl hostFiberSwitch
    .hidden hostFiberSwitch
    .type hostFiberSwitch, @function
hostFiberSwitch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    movq %rdx, %rax
    ret
    .size hostFiberSwitch, .-hostFiberSwitch

    .p2align 4
    .globl hostFiberEntry
    .hidden hostFiberEntry
    .type hostFiberEntry, @function
hostFiberEntry:
    .cfi_startproc
    .cfi_undefined rip
    movq %rax, %rdi
    andq $-16, %rsp
    call hostFiberStart
    ud2
    .cfi_endproc
    .size hostFiberEntry, .-hostFiberEntry
)");
#else
namespace ctx = boost::context::detail;
#endif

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
    // Each fiber's stack top at another offset within a page, so that the
    // frames the fibers switch between do not all fall on the same cache
    // sets (the stacks are page-aligned blocks of the same size).
    static unsigned colour = 0;
    const size_t offset = (colour++ % 16) * 320;
    void* top = static_cast<char*>(stack_) + stackBytes - offset;
#ifdef HOST_FIBER_BOOST
    self_ = ctx::make_fcontext(top, stackBytes, &Fiber::trampoline);
#else
    // The registers hostFiberSwitch pops (zero: no frame above), then its
    // return address; after that return the stack is 8 below a 16-byte
    // boundary, as at the entry of a called function.
    auto* sp = reinterpret_cast<uintptr_t*>((reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15}) - 64);
    std::memset(sp, 0, 64);
    sp[6] = reinterpret_cast<uintptr_t>(&hostFiberEntry);
    self_ = sp;
#endif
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
#ifdef HOST_FIBER_BOOST
    const ctx::transfer_t t = ctx::jump_fcontext(to.self_, &h);
    const Handover& back = *static_cast<const Handover*>(t.data);
    back.from->self_ = t.fctx;
    landed(back);
#else
    landed(*static_cast<const Handover*>(hostFiberSwitch(&self_, to.self_, &h)));
#endif
}

// In the context switched to, first thing: the switch that brought the
// thread here is finished.
void Fiber::landed([[maybe_unused]] const Handover& h) {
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

#ifdef HOST_FIBER_BOOST
void Fiber::trampoline(ctx::transfer_t t) {
    const Handover& h = *static_cast<const Handover*>(t.data);
    h.from->self_ = t.fctx;
    Fiber* self = h.to;
    landed(h);
    self->entry_(self->arg_);
    std::fputs("host fiber: an entry returned\n", stderr);
    std::abort();
}
#endif

void Fiber::exitTo(Fiber& to) {
    jump(to, true);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace host

#ifndef HOST_FIBER_BOOST
extern "C" [[gnu::used]] void hostFiberStart(void* handover) {
    const auto& h = *static_cast<const host::Fiber::Handover*>(handover);
    host::Fiber* self = h.to;
    host::Fiber::landed(h);
    self->entry_(self->arg_);
    std::fputs("host fiber: an entry returned\n", stderr);
    std::abort();
}
#endif
