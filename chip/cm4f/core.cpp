// The core's own services for the chip build: busy waits counted in core
// cycles, and the stop of a fault handler.
#include <cstdint>

#include "core_cm4.h"

namespace {

inline volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uintptr_t kDemcr = 0xE000EDFCu;
constexpr uintptr_t kDwtCtrl = 0xE0001000u;
constexpr uintptr_t kDwtCyccnt = 0xE0001004u;
constexpr uint32_t kDemcrTrcena = 1u << 24;
constexpr uint32_t kDwtCyccntena = 1u << 0;

// 0: not yet looked at, 1: the cycle counter runs, 2: it does not (a core
// without it, or an emulator that does not model it).
uint8_t cycleCounter;

bool startCycleCounter() {
    reg(kDemcr) |= kDemcrTrcena;
    reg(kDwtCtrl) |= kDwtCyccntena;
    const uint32_t before = reg(kDwtCyccnt);
    for (volatile int i = 0; i < 8; ++i) {
    }
    return reg(kDwtCyccnt) != before;
}

}  // namespace

// Busy waits last what the simulator charges for them: `cycles` cycles of
// the core clock, measured on the cycle counter (interrupts taken meanwhile
// count against the wait, as on the host).  Without a running counter a
// counted loop of about 4 cycles a pass stands in.
void coreSpinCycles(uint32_t cycles) {
    if (cycleCounter == 0) {
        cycleCounter = startCycleCounter() ? 1 : 2;
    }
    if (cycleCounter == 1) {
        const uint32_t start = reg(kDwtCyccnt);
        while (reg(kDwtCyccnt) - start < cycles) {
        }
        return;
    }
    for (uint32_t n = cycles / 4; n != 0; --n) {
        __asm volatile("nop");
    }
}

// The endless loop of a fault handler: nothing runs any more, and the
// watchdog, which nobody refreshes now, restarts the chip.
void coreStop(void) {
    __asm volatile("cpsid i" : : : "memory");
    for (;;) {
    }
}
