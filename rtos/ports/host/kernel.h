// The host port of the kernel: tasks as fibers on virtual time.
//
// One OS thread runs everything.  Task code runs in zero simulated time;
// time passes only where the chip would spend it: in kernel waits (delay,
// notification take, mail get) and in busy waits (coreSpinCycles, blocking
// UART transmission).  A busy-waiting task keeps the core; interrupts fire
// meanwhile, and the tick's time slicing hands the core to another ready
// task of equal priority, the rest of the busy time being served later.
//
// The scheduling itself is the kernel's (rtos/kernel); this class drives
// it: it resumes the fiber of the task the kernel picks, and plans the
// ticks at which the tick interrupt has work.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os.h"
#include "core.h"
#include "fiber.h"
#include "scheduler.h"
#include "sim/chip_port.h"

namespace host {

class Kernel {
public:
    static constexpr size_t kHostStackBytes = 256 * 1024;

    // The boot context (reset entry and main) runs as a pseudo-task above
    // every priority until the scheduler starts.
    void boot(void (*resetEntry)(void));

    // Runs the core at the present instant; see simport::ChipPort::run.
    simport::Cycles run();

    [[noreturn]] void startScheduler();
    bool started() const { return sched.started(); }

    // Called by the tick interrupt.
    void tick();

    void busyWait(simport::Cycles cycles);

    // After a handler ran on a task's stack: switch now if it asked to.
    void preemptIfNeeded();

    // The running task gives up the core: straight to the next task when
    // that one can simply run on, otherwise back to the driver (run), which
    // deals with busy waits and the end of the core's turn.
    void switchOut();

    TaskHandle_t current() const { return sched.current(); }
    bool inTaskContext() const {
        const TaskHandle_t c = sched.current();
        return c != nullptr && c->context.fiber.running() && !core().inHandler();
    }

    ~Kernel();

    // Where a task's fiber starts.
    static void taskEntryPoint(void* tcb);

    rtos::Scheduler sched;
    int criticalNesting = 0;

    // Wake ticks of timed waits that ended early.  The tick interrupt is
    // still asked for at those ticks, as when the waits were planned.
    void timerDropped(uint32_t wakeTick) { droppedWakes_.push(wakeTick); }

private:
    struct LaterTick {
        bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) > 0; }
    };

    static void bootEntry(void* kernel);
    void requestTicks(bool busyWithRivals);
    [[gnu::noinline]] void planTicks(bool busyWithRivals, bool hasWake, uint32_t wake, bool hasDropped,
                                     uint32_t dropped);
    // One pass of run(); true in `again` when a task that ran the events
    // itself (serveEvents) asks for a new pass.
    simport::Cycles runPass(bool& again);
    // The running task blocked with no task ready: the events that follow
    // are run from here while they are chip events (see serveEvents).
    void serveEvents(TaskHandle_t self);
    // The running task began a busy wait that an event falls in or that
    // it shares the core for: the events up to its end are run from here
    // while they are chip events (see waitThroughEvents).
    void waitThroughEvents(TaskHandle_t self);

    // What the last planning of the tick saw and left (see requestTicks).
    struct TickPlan {
        bool valid = false;
        bool busyWithRivals = false;
        bool hasWake = false;
        bool hasDropped = false;
        bool wanted = false;  // a tick was asked for
        uint32_t wake = 0;
        uint32_t dropped = 0;
        simport::EventId event = 0;  // the core's tick event after it
    };
    TickPlan plan_;

    Fiber driver_;  // the context run() is called in
    // A pick switchOut made and left to run() to act on.
    bool picked_ = false;
    TaskHandle_t pick_ = nullptr;
    // serveEvents handed the driver a fresh run() to do.
    bool rerun_ = false;
    // waitThroughEvents handed the driver the end of the core's turn, the
    // running task's busy wait not over.
    bool waitEnds_ = false;
    tskTaskControlBlock bootTask_;
    void (*resetEntry_)(void) = nullptr;
    std::priority_queue<uint32_t, std::vector<uint32_t>, LaterTick> droppedWakes_;
};

extern Kernel* currentKernel;
inline Kernel& kernel() { return *currentKernel; }

}  // namespace host
