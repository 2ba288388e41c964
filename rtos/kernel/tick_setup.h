// The kernel's tick: SysTick on the core clock, interrupting at
// configTICK_RATE_HZ.  Both ports start it with this, through the timer's
// registers.
#pragma once

#include <cstdint>

#include "FreeRTOSConfig.h"
#include "core_cm4.h"

namespace kport {

inline void startTick(uint32_t coreClock) {
    SysTick->CTRL = 0;
    SysTick->LOAD = coreClock / configTICK_RATE_HZ - 1;
    SysTick->VAL = 0;  // the first period is a whole one
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

}  // namespace kport
