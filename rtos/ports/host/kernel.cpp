#include "kernel.h"

#include <cstdarg>
#include <cstdio>

#include "core.h"
#include "runtime.h"
#include "stm32f4xx.h"
#include "tick_setup.h"

namespace host {

namespace {
using State = tskTaskControlBlock::State;
}  // namespace

Kernel::~Kernel() {
    TaskHandle_t t = sched.firstTask();
    while (t != nullptr) {
        TaskHandle_t next = t->allNext;
        delete t;
        t = next;
    }
}

void Kernel::boot(void (*resetEntry)(void)) {
    resetEntry_ = resetEntry;
    bootTask_.name = "reset";
    bootTask_.priority = configMAX_PRIORITIES;
    bootTask_.state = State::Ready;
    bootTask_.context.fiber.create(&Kernel::bootEntry, this, kHostStackBytes);
    sched.setCurrent(&bootTask_);
}

void Kernel::bootEntry(void* self) {
    Kernel* k = static_cast<Kernel*>(self);
    k->resetEntry_();
    // The reset entry returned: on the chip it would fall into an endless
    // loop.  Nothing runs from here on.
    diagnostic("the reset entry returned; the core stops");
    core().halt("reset entry returned");
    k->bootTask_.state = State::Parked;
    k->bootTask_.context.fiber.exitTo(k->driver_);
}

void Kernel::taskEntryPoint(void* tcb) {
    TaskHandle_t t = static_cast<TaskHandle_t>(tcb);
    t->entry(t->argument);
    // A task function must never return; park the task so nothing else is
    // disturbed.
    kernel().sched.park(t);
    t->context.fiber.exitTo(kernel().driver_);
}

void Kernel::startScheduler() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t words = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    if (!inTaskContext() || current() != &bootTask_) {
        diagnostic("osKernelStart called from a task or an interrupt");
        // A task that asks is parked (it would otherwise be picked again
        // at once, and the core would never get past it); the others go on.
        if (sched.started() && inTaskContext()) {
            sched.stop(current());
        }
        for (;;) {
            switchOut();
        }
    }
    sched.start();
    // PendSV and SysTick at the lowest priority, and the tick started
    // through the timer's registers, as on the chip.
    core().setPriority(SysTick_IRQn, 15);
    core().setPriority(PendSV_IRQn, 15);
    kport::startTick(SystemCoreClock);
    bootTask_.state = State::Parked;
    for (;;) {
        switchOut();  // main's context is never resumed
    }
}

simport::Cycles Kernel::run() {
    for (;;) {
        bool again = false;
        const simport::Cycles wake = runPass(again);
        if (!again) return wake;
    }
}

simport::Cycles Kernel::runPass(bool& again) {
    Core& c = core();
    if (const simport::Cycles held = c.heldUntil(); held != 0) {
        return held;  // nothing runs until the hold ends
    }
    // Most events leave the core with nothing to do: no interrupt pending,
    // no task ready and none holding the core.  The pass below would then
    // take no handler, pick nobody (which drops a time slice or switch
    // request left over) and plan the tick; this is the same without it.
    if (!c.anyPending() && !c.halted() && sched.started() && !picked_ && sched.current() == nullptr &&
        !sched.higherReady(-1)) {
        sched.pickNext();
        requestTicks(false);
        return simport::kNever;
    }
    struct RunSpan {
        Core& c;
        explicit RunSpan(Core& core) : c(core) { c.enterRun(); }
        ~RunSpan() { c.leaveRun(); }
    } span(c);
    c.dispatch();
    for (;;) {
        if (c.halted()) {
            picked_ = false;
            return simport::kNever;
        }
        TaskHandle_t next = picked_ ? pick_
                            : sched.started() ? sched.pickNext()
                            : bootTask_.state == State::Ready ? &bootTask_
                                                              : nullptr;
        picked_ = false;
        TaskHandle_t cur = sched.current();
        if (cur != nullptr && cur != next && cur->context.busy && !cur->context.busyOwed &&
            cur->context.busyUntil != 0) {
            // Pre-empted in the middle of a busy wait: the rest is owed.
            const simport::Cycles now = c.cycles();
            kport::TaskContext& b = cur->context;
            b.busyOwed = b.busyUntil > now ? b.busyUntil - now : 0;
            b.busyUntil = 0;
            if (b.busyOwed == 0) {
                b.busy = false;
            }
        }
        sched.setCurrent(next);
        if (next == nullptr) {
            requestTicks(false);
            return simport::kNever;
        }
        kport::TaskContext& b = next->context;
        if (b.busy) {
            const simport::Cycles now = c.cycles();
            if (b.busyUntil == 0) {
                b.busyUntil = now + b.busyOwed;
                b.busyOwed = 0;
            }
            if (b.busyUntil > now) {
                requestTicks(next != &bootTask_ && sched.readyCount(next->priority) > 1);
                return b.busyUntil;
            }
            b.busy = false;
            b.busyUntil = 0;
        }
        ++next->runs;
        c.openSpinGate(sched.readyCounter(next->priority));
        driver_.switchTo(b.fiber);
        c.closeSpinGate();
        if (rerun_) {
            // A task ran events itself (serveEvents) and the core's next
            // run is to be done from the start.
            rerun_ = false;
            again = true;
            return simport::kNever;
        }
        if (waitEnds_) {
            // The busy task planned the tick and left the run itself
            // (waitThroughEvents): what is left is the return.
            waitEnds_ = false;
            return sched.current()->context.busyUntil;
        }
    }
}

// What run() would do next, done here where it needs no trip through the
// driver: with the scheduler started, the core not halted and neither the
// running task nor the next one in a busy wait, run() would only pick the
// next task, count its turn and give it the core.  Everything else (a busy
// wait begun or owed, no task ready, the boot context) goes to run().  A
// pick made here and then left to run() changes nothing there: it has
// already rotated the time slice and cleared the requests, so run() takes
// the task picked here as its own pick.
void Kernel::switchOut() {
    TaskHandle_t cur = sched.current();
    Core& c = core();
    if (sched.started() && !c.halted() && !cur->context.busy && !c.inHandler() && cur->context.fiber.running()) {
        TaskHandle_t next = sched.pickNext();
        if (next != nullptr && !next->context.busy) {
            sched.setCurrent(next);
            ++next->runs;
            if (next == cur) return;  // it keeps the core
            c.openSpinGate(sched.readyCounter(next->priority));
            cur->context.fiber.switchTo(next->context.fiber);
            return;  // given the core again
        }
        if (next == nullptr) {
            serveEvents(cur);
            return;  // given the core again
        }
        picked_ = true;
        pick_ = next;
    }
    cur->context.fiber.switchTo(driver_);
}

// The running task `self` blocked and no task is ready: run() would end the
// core's turn and return kNever, and the event loop would fire its next
// event and run the core again.  When that next event is a chip event, the
// board fires it from here (HostPort::fireNextChipEvent), and what run()
// would do after it is done here too: a handler that made no task ready
// leaves the core idle again (the next event follows the same way), a task
// it made ready is given the core straight from this fiber (when it is
// `self`, without a switch at all).  Each step is the one run() and the
// loop would take, in the same order, on the same state; only the fiber
// they run on differs (the events' code runs on this task's stack).  What
// this does not do itself it leaves to the driver, at the point where the
// driver's run() takes it up: the loop's other events (world events, the
// core's wake, the run's end, a reset) with nothing picked; a task in a busy
// wait as run()'s pick; a held core as a fresh run (rerun_).
void Kernel::serveEvents(TaskHandle_t self) {
    Core& c = core();
    Fiber& here = self->context.fiber;
    // run()'s end with nobody to run, as the driver would take it.
    c.closeSpinGate();
    sched.setCurrent(nullptr);
    requestTicks(false);
    c.leaveRun();
    for (;;) {
        if (!c.port().fireNextChipEvent()) {
            picked_ = true;
            pick_ = nullptr;
            break;
        }
        // What a fresh run() does after the event.
        if (c.heldUntil() != 0 || c.halted()) {
            rerun_ = true;
            break;
        }
        if (!c.anyPending() && !sched.higherReady(-1)) {
            sched.pickNext();  // run()'s pass with nothing to do
            requestTicks(false);
            continue;
        }
        c.enterRun();
        c.dispatch();
        if (c.halted()) break;  // the driver's run() ends there
        TaskHandle_t next = sched.pickNext();
        if (next == nullptr) {
            requestTicks(false);
            c.leaveRun();
            continue;
        }
        if (next->context.busy) {
            picked_ = true;
            pick_ = next;
            break;
        }
        sched.setCurrent(next);
        ++next->runs;
        c.openSpinGate(sched.readyCounter(next->priority));
        if (next != self) here.switchTo(next->context.fiber);
        return;
    }
    here.switchTo(driver_);
}

// The running task `self` has begun a busy wait that an event falls in,
// or that it shares the core for with a ready task of its priority (time
// slicing).  Switched to the driver, run() would pick it again (or the
// other task, when the slice is over), find its wait not over, plan the
// tick and end the core's turn with the wait's end as the wake; the loop
// would fire the chip events due before it, running the core after each,
// and at the wake run the core once more, which gives the task the core
// back.  While the loop's next step is a chip event on its cycle or the
// wake itself, it is done from here (HostPort::fireNextChipEventOrWake),
// and so is what run() does after it: the same steps in the same order on
// the same state, without the two fiber switches and the trips through
// the loop.  Meanwhile the fiber counts as not running (Fiber::lend), as
// it would with the driver on the thread, so the events and the handlers
// see no task context.  What is not done here goes to the driver at the
// point where its run() takes it up: another task picked (as the pick), a
// held core (a fresh run), a halted core, and any other next step of the
// loop (the run returns the wait's end).  Returns when the task has the
// core again.
void Kernel::waitThroughEvents(TaskHandle_t self) {
    Core& c = core();
    Fiber& here = self->context.fiber;
    kport::TaskContext& b = self->context;
    here.lend();
    c.closeSpinGate();
    TaskHandle_t next = sched.pickNext();
    for (;;) {
        if (next != self) {
            picked_ = true;
            pick_ = next;
            break;
        }
        if (b.busyUntil <= c.cycles()) {
            // The wait is over: run() gives the task the core.
            b.busy = false;
            b.busyUntil = 0;
            ++self->runs;
            c.openSpinGate(sched.readyCounter(self->priority));
            here.takeBack();
            return;
        }
        requestTicks(sched.readyCount(self->priority) > 1);
        c.leaveRun();
        const simport::HostPort::NextStep step = c.port().fireNextChipEventOrWake(b.busyUntil);
        if (step == simport::HostPort::NextStep::None) {
            waitEnds_ = true;
            break;
        }
        // What a fresh run() does after the event or at the wake.
        if (c.heldUntil() != 0) {
            rerun_ = true;
            break;
        }
        c.enterRun();
        c.dispatch();
        if (c.halted()) break;  // the driver's run() ends there
        next = sched.pickNext();
    }
    here.switchTo(driver_);
}

// Asks for the tick interrupt at the next tick that has work: the earliest
// timed wait, or the next tick when a busy task shares its priority with
// another ready task (time slicing).
//
// Most calls find what the last one found (the core ran handlers that made
// no task ready): the same earliest wait, the same dropped wake, the same
// busy state, and the tick event it left still pending.  That event lies
// at or before every tick asked for then, and every tick this call would
// ask for lies at or after those (a wait already due is asked for at the
// next tick, which the pending event cannot lie beyond), so the core would
// keep it as it is: the call changes nothing and is skipped.
//
// The check is a leaf; the planning itself is out of line (planTicks), so
// the check saves and restores none of the registers the planning needs.
void Kernel::requestTicks(bool busyWithRivals) {
    if (!sched.started()) return;
    // Plain locals, compared one by one: a plan gathered into a struct and
    // compared as a whole was read back in words just after being written
    // in bytes, which stalls the load on every call.
    uint32_t wake = 0;
    const bool hasWake = sched.nextWake(wake);
    const bool hasDropped = !droppedWakes_.empty();
    const uint32_t dropped = hasDropped ? droppedWakes_.top() : 0;
    if (plan_.valid && busyWithRivals == plan_.busyWithRivals && hasWake == plan_.hasWake &&
        wake == plan_.wake && hasDropped == plan_.hasDropped && dropped == plan_.dropped &&
        core().sysTickEvent() == plan_.event && (plan_.event != 0 || !plan_.wanted)) {
        return;
    }
    planTicks(busyWithRivals, hasWake, wake, hasDropped, dropped);
}

void Kernel::planTicks(bool busyWithRivals, bool hasWake, uint32_t wake, bool hasDropped, uint32_t dropped) {
    Core& c = core();
    const uint64_t now = c.sysTicks();
    uint64_t want = UINT64_MAX;
    if (busyWithRivals) want = now + 1;
    auto consider = [&](uint32_t wakeTick) {
        const int32_t ahead = static_cast<int32_t>(wakeTick - static_cast<uint32_t>(now));
        const uint64_t at = ahead <= 0 ? now + 1 : now + static_cast<uint64_t>(ahead);
        if (at < want) want = at;
    };
    if (hasWake) consider(wake);
    if (hasDropped) consider(dropped);
    const bool wanted = want != UINT64_MAX;
    if (wanted) c.wantSysTickAt(want, now);
    plan_.valid = true;
    plan_.busyWithRivals = busyWithRivals;
    plan_.hasWake = hasWake;
    plan_.hasDropped = hasDropped;
    plan_.wanted = wanted;
    plan_.wake = wake;
    plan_.dropped = dropped;
    plan_.event = c.sysTickEvent();
}

void Kernel::tick() {
    const uint32_t now = sched.tickCount();
    sched.tick(now);
    while (!droppedWakes_.empty() && static_cast<int32_t>(now - droppedWakes_.top()) >= 0) {
        droppedWakes_.pop();
    }
}

void Kernel::preemptIfNeeded() {
    if (!inTaskContext() || !sched.started()) {
        return;
    }
    if (sched.higherReady(current()->priority) || sched.switchRequested()) {
        switchOut();
    }
}

void Kernel::busyWait(simport::Cycles cycles) {
    if (cycles == 0) {
        return;
    }
    if (core().inHandler() || !inTaskContext()) {
        // Handlers run in zero time in this model; a busy wait there is
        // reported and skipped.
        diagnostic("busy wait of %llu cycles inside an interrupt handler skipped",
                   static_cast<unsigned long long>(cycles));
        return;
    }
    TaskHandle_t t = current();
    // Nothing due before the end and nobody to share the core with: the
    // wait simply passes, without a trip through the event loop (mostly
    // without a call to the host either).
    Core& c = core();
    const bool rivals = t != &bootTask_ && sched.readyCount(t->priority) > 1;
    if (!rivals && !c.halted() &&
        (simport::advanceQuietly(c.quiet(), cycles) || c.port().advanceBy(cycles))) {
        return;
    }
    // Otherwise the wait is served on this fiber while what comes before
    // its end are chip events (waitThroughEvents), else through the driver.
    kport::TaskContext& b = t->context;
    b.busy = true;
    b.busyOwed = 0;
    b.busyUntil = core().cycles() + cycles;
    if (!c.halted() && sched.started() && t != &bootTask_) {
        waitThroughEvents(t);
        return;
    }
    switchOut();
}

}  // namespace host

// ---------------------------------------------------------------- the port

namespace kport {

bool inHandler() { return host::core().inHandler(); }
bool inTaskContext() { return host::kernel().inTaskContext(); }
void switchOut() { host::kernel().switchOut(); }
void switchOnExit() {}
[[noreturn]] void startScheduler() { host::kernel().startScheduler(); }
uint32_t tickCount() { return static_cast<uint32_t>(host::core().sysTicks()); }

TaskHandle_t newTaskControlBlock(void*) { return new tskTaskControlBlock; }

void initTaskContext(TaskHandle_t t, StackType_t*, uint32_t) {
    t->context.fiber.create(&host::Kernel::taskEntryPoint, t, host::Kernel::kHostStackBytes);
}

KernelLock::KernelLock() : saved_(0) {}
KernelLock::~KernelLock() {}

uint32_t maskKernelInterrupts() {
    host::Core& c = host::core();
    const uint32_t saved = c.basepri();
    c.setBasepri(configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY);
    return saved;
}
void restoreInterruptMask(uint32_t saved) { host::core().setBasepri(saved); }

void diagnostic(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    host::diagnostic("%s", text);
}

void timerDropped(uint32_t wakeTick) { host::kernel().timerDropped(wakeTick); }

}  // namespace kport

rtos::Scheduler& rtos::scheduler() { return host::kernel().sched; }

// ---------------------------------------------------------------- kernel hooks

// As on the chip: the switch is asked for and PendSV pended, which runs
// once every handler has finished.
void vPortYieldFromISR(void) {
    host::kernel().sched.requestSwitch();
    SCB->ICSR = SCB_ICSR_PENDSVSET;
}

void vPortEnterCritical(void) {
    host::core().setBasepri(configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY);
    ++host::kernel().criticalNesting;
}
void vPortExitCritical(void) {
    int& nesting = host::kernel().criticalNesting;
    if (nesting <= 0) {
        host::diagnostic("critical section left more often than entered");
        return;
    }
    if (--nesting == 0) {
        host::core().setBasepri(0);
    }
}

void xPortSysTickHandler(void) { host::kernel().tick(); }
extern "C" void SVC_Handler(void) {}
extern "C" void PendSV_Handler(void) { host::kernel().sched.requestSwitch(); }
