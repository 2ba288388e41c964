// Polling loops of the HAL on the host: between two reads of a register the
// core spins for as long as the register's model says nothing can change
// there, so a loop waiting for a flag wakes at the cycle the flag rises (a
// frame's end), not at a multiple of some fixed step.

#include "core_cm4.h"
#include "hal_host.h"
#include "hw_register.h"

namespace hwreg {

namespace {
PollHint* hints = nullptr;
// A register without a hint: a short spin, so that a timeout on the HAL
// tick still comes.
constexpr uint64_t kDefaultPollCycles = 100;
// Longest single spin (what one busy wait takes); a model's hint says how
// often the waiting loop looks at its timeout.
constexpr uint64_t kMaxPollCycles = UINT32_MAX;
}  // namespace

PollHint::PollHint(const volatile void* b, uint32_t s, PollCycles c)
    : base(reinterpret_cast<uintptr_t>(b)), size(s), cycles(c), next(hints) {
    hints = this;
}

bool pollWait(const volatile void* reg) {
    const auto address = reinterpret_cast<uintptr_t>(reg);
    uint64_t wait = kDefaultPollCycles;
    for (const PollHint* h = hints; h != nullptr; h = h->next) {
        if (address >= h->base && address < h->base + h->size) {
            wait = h->cycles(reg);
            break;
        }
    }
    if (wait == 0) wait = 1;
    if (wait > kMaxPollCycles) wait = kMaxPollCycles;
    const simport::Cycles before = halhost::cycles();
    coreSpinCycles(static_cast<uint32_t>(wait));
    return halhost::cycles() != before;
}

}  // namespace hwreg
