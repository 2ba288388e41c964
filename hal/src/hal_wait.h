// Waiting for a flag the hardware sets: each pass of a wait loop costs the
// core a few hundred cycles (on the host, this is where time passes while
// the core polls).
#pragma once

#include "stm32f4xx_hal.h"

namespace hal {

constexpr uint32_t kPollCycles = 500;

// Polls `done` until it holds or `timeoutMs` HAL ticks have passed since
// `start`; true when it holds.
template <typename Done>
inline bool waitFor(Done done, uint32_t start, uint32_t timeoutMs) {
    while (!done()) {
        if (HAL_GetTick() - start > timeoutMs) return false;
        coreSpinCycles(kPollCycles);
    }
    return true;
}

template <typename Reg>
inline void setField(Reg& reg, uint32_t mask, uint32_t value) {
    reg = (reg & ~mask) | (value & mask);
}

}  // namespace hal
