// What the kernel asks of its port.  Each port (ports/host: fibers on
// virtual time; ports/cm4f: the Cortex-M4F) implements these once, and
// defines kport::TaskContext, its part of a task's control block, in its
// own port_context.h.
#pragma once

#include <cstdint>

#include "FreeRTOS.h"
#include "port_context.h"

namespace kport {

// An interrupt handler is running.
bool inHandler();
// Code runs as a task (scheduler started, not in a handler).
bool inTaskContext();

// The running task gives up the core: the port picks the next task (it
// may be the same one) and comes back when this task is given the core
// again.  On the chip the switch happens once the kernel's lock is left.
void switchOut();
// From an interrupt: switch on its exit.
void switchOnExit();

// Starts the scheduler and runs the first task; never returns.
[[noreturn]] void startScheduler();

// Ticks since the scheduler started.
uint32_t tickCount();

// Memory for a task's control block: `chipMemory` is the block the kernel
// heap charged for it (the chip keeps the control block there).
TaskHandle_t newTaskControlBlock(void* chipMemory);
// Prepares a new task to start at its entry on the given stack.
void initTaskContext(TaskHandle_t t, StackType_t* stack, uint32_t words);

// The kernel's own short sections against interrupts that may call it.
// The host runs interrupts only where the kernel never is, so there the
// lock costs nothing.
class KernelLock {
public:
    KernelLock();
    ~KernelLock();
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;

private:
    uint32_t saved_;
};

// Masks the interrupts that may call the kernel, from a task or a handler;
// returns the previous mask for restoreInterruptMask.
uint32_t maskKernelInterrupts();
void restoreInterruptMask(uint32_t saved);

// Reports misuse of the kernel (a blocking call from a handler, a task that
// returns, a bad free, ...).  The kernel then goes on as documented.
void diagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A timed wait ended before its time (the host's tick planning uses it).
void timerDropped(uint32_t wakeTick);

}  // namespace kport
