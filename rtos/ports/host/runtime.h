// The chip-side runtime: core, kernel and heap of the chip that runs now.
// In the simulator one runtime lives in each loaded chip image; in-process
// tests create and destroy runtimes themselves.
#pragma once

#include "core.h"
#include "kernel.h"
#include "sim/chip_port.h"

namespace host {

struct Runtime {
    explicit Runtime(simport::HostPort& p) : core(p) {}
    Core core;
    Kernel kernel;
};

// Creates the runtime (heap emptied, no tasks).  One at a time.
Runtime& createRuntime(simport::HostPort& port);
void destroyRuntime();
extern Runtime* currentRuntime;
inline Runtime* runtime() { return currentRuntime; }

// Reports misuse of the platform by the firmware to the board.
void diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
