// The host port's part of a task: its fiber, and the busy wait it is in.
#pragma once

#include "fiber.h"
#include "sim/chip_port.h"

namespace kport {

struct TaskContext {
    host::Fiber fiber;
    // Busy wait in progress: end cycle while it holds the core, or the
    // cycles still owed while another task has it.
    simport::Cycles busyUntil = 0;
    simport::Cycles busyOwed = 0;
    bool busy = false;
};

}  // namespace kport
