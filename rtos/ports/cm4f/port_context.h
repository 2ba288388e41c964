// The Cortex-M4F port's part of a task: its saved stack pointer and the
// low end of its stack (checked at every switch).
#pragma once

#include <cstdint>

namespace kport {

struct TaskContext {
    uint32_t* sp = nullptr;         // r4-r11, EXC_RETURN (and s16-s31) saved below the hardware frame
    uint32_t* stackBase = nullptr;  // lowest word of the stack
};

}  // namespace kport
