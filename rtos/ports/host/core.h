// The Cortex-M4 core as the host runs it: the interrupt controller with
// priorities and pending bits, interrupt masking, the vector table, SysTick,
// and the link to the board (simport::HostPort).
//
// Interrupt handlers run to completion in zero simulated time.  They are
// taken whenever an interrupt becomes pending while the core can take it
// (not masked, priority above the running one), and otherwise as soon as
// that changes: on leaving a critical section, on return from a handler.
#pragma once

#include <cstdint>

#include "sim/chip_port.h"
#include "stm32f4xx_irq.h"

namespace host {

class Core {
public:
    explicit Core(simport::HostPort& port);

    simport::HostPort& port() { return port_; }
    // The busy waits' fast path (see simport::advanceQuietly).
    simport::QuietAdvance& quiet() { return quiet_; }
    // The core's cycle count now.  While the kernel runs the core at one
    // instant (Kernel::run) it is asked for many times (every delay reads
    // the tick count), and time moves on meanwhile only by busy waits and
    // charged pin writes, each of which moves the engine's lazily kept
    // cycle (quiet().cycle) on to a cycle past the present one.  So the
    // count is kept together with the value quiet().cycle had when the
    // count was read, and is good while that value has not changed.  It is
    // kept only when that value did not lie ahead of the count (after a
    // power-up the engine may still hold one from the chip's last run,
    // which a later advance could land on again).
    simport::Cycles cycles() const {
        if (inRun_ && cycleKept_ && quiet_.cycle == cycleKey_) return keptCycle_;
        return readCycles();
    }
    // Kernel::run's span, over which counts are kept.
    void enterRun() {
        inRun_ = true;
        cycleKept_ = false;
    }
    void leaveRun() { inRun_ = false; }

    // The busy waits' gate (coreSpinCycles, hal/host/hal_core.cpp): while a
    // task runs on the core and nothing stops it from keeping the core for
    // a busy wait, it points at the count of ready tasks at that task's
    // priority, so that a wait passes on the fast path only while that
    // count is at most 1 (the task itself: no rival for a time slice).
    // Otherwise (the driver's context, a handler, a halted core) it points
    // at a count that always sends the wait the slow way, through
    // Kernel::busyWait.  The kernel opens it when it gives a task the core
    // and closes it when the task gives the core back; a handler closes it
    // while it runs.
    const uint32_t* spinGate() const { return spinGate_; }
    void openSpinGate(const uint32_t* readyAtPriority) { spinGate_ = halted_ ? &kGateClosed : readyAtPriority; }
    void closeSpinGate() { spinGate_ = &kGateClosed; }

    // Vector table (exception numbers 0..kVectorCount-1).
    void installVectorTable(const VectorHandler* table, int count);

    // NVIC.
    void setPriority(int irq, uint32_t priority);  // irq as IRQn_Type (<0: system)
    uint32_t priority(int irq) const;
    void enable(int irq, bool on);
    bool enabled(int irq) const;
    void setPending(int irq);
    void clearPending(int irq);
    bool pending(int irq) const;

    // PRIMASK (all configurable interrupts) and BASEPRI (priority >= value).
    void setPrimask(bool masked);
    void setBasepri(uint32_t priority);  // 0 = no masking
    uint32_t basepri() const { return basepri_; }

    bool inHandler() const { return activeDepth_ > 0; }
    // Some interrupt is pending (taken or not).
    bool anyPending() const { return pendingCount_ != 0; }

    // Takes every pending interrupt that can run now, highest priority
    // first (lower number wins, then lower exception number).
    void dispatch();

    // SysTick, as the system timer's registers (sim/periph/systick.cpp)
    // run it: wrap number `base` falls on cycle `origin` and one more every
    // `period` cycles; before `origin` the count stays at `base - 1` (a
    // LOAD written mid-period starts at the next wrap).  Its interrupt is
    // delivered only at the wraps the kernel asks for (a timer due, a time
    // slice): taking it at the other wraps would change nothing, so the
    // simulator skips them.  The wrap count itself is exact.
    void runSysTick(simport::Cycles origin, uint64_t base, simport::Cycles period);
    void stopSysTick();                        // the count stays where it is
    void sysTickInterrupt(bool on);            // TICKINT
    bool sysTickRunning() const { return sysTickPeriod_ != 0; }
    simport::Cycles sysTickOrigin() const { return sysTickOrigin_; }
    simport::Cycles sysTickPeriod() const { return sysTickPeriod_; }
    uint64_t sysTickBase() const { return sysTickBase_; }
    // Wraps since power-up.  Inline for a cycle count in the span last
    // worked out (most looks within one instant).
    uint64_t sysTicks() const {
        if (sysTickPeriod_ == 0) return sysTickBase_;
        const simport::Cycles now = cycles();
        if (now >= sysTickFrom_ && now < sysTickUntil_) return sysTickCount_;
        return sysTicksAt(now);
    }
    void wantSysTickAt(uint64_t tick) { wantSysTickAt(tick, sysTicks()); }  // deliver the interrupt at this wrap
    void wantSysTickAt(uint64_t tick, uint64_t now);  // the same, `now` being sysTicks()
    // The event that delivers the interrupt at the wrap asked for, or 0.
    // Any change to that plan (a new wrap asked for, the event cancelled or
    // fired, the timer reprogrammed) gives a new id or 0.
    simport::EventId sysTickEvent() const { return sysTickEvent_; }

    // The core stops executing (a fault handler's endless loop, a held
    // core): nothing runs any more until the chip is reset.
    void halt(const char* why);
    bool halted() const { return halted_; }

    // Held: the core spins with interrupts masked until cycle `until` (a
    // fault injected from outside).  Interrupts pending meanwhile wait.
    void holdUntil(simport::Cycles until) { heldUntil_ = until; }
    // The cycle the hold ends at, or 0 when the core is not held (a hold
    // that has run out is forgotten here).
    simport::Cycles heldUntil() {
        if (heldUntil_ != 0 && cycles() >= heldUntil_) heldUntil_ = 0;
        return heldUntil_;
    }

private:
    simport::Cycles readCycles() const {
        const simport::Cycles c = port_.cycles();
        if (inRun_) {
            keptCycle_ = c;
            cycleKey_ = quiet_.cycle;
            cycleKept_ = cycleKey_ <= c;
        }
        return c;
    }

    static constexpr uint32_t kGateClosed = 2;  // as if a rival were ready
    static constexpr int kSlots = 16 + kDeviceIrqCount;
    static int slot(int irq) { return irq + 16; }
    int nextToTake() const;
    uint64_t sysTicksAt(simport::Cycles now) const;
    void setEnabled(int s, bool on);
    void takeSystemPriorities();
    void runHandler(int s);
    void takeRest();
    static void sysTickEvent(void* self);

    simport::HostPort& port_;
    simport::QuietAdvance& quiet_;
    const uint32_t* spinGate_ = &kGateClosed;
    bool inRun_ = false;
    mutable bool cycleKept_ = false;
    mutable simport::Cycles keptCycle_ = 0;
    mutable simport::Cycles cycleKey_ = 0;
    VectorHandler vectors_[kSlots]{};
    uint8_t prio_[kSlots]{};
    uint8_t shpSeen_[12]{};  // SCB SHP as last taken into prio_
    bool enabled_[kSlots]{};
    bool pending_[kSlots]{};
    int pendingCount_ = 0;
    uint64_t pendingMask_[2]{};  // bit s: slot s pending
    uint64_t enabledMask_[2]{};  // bit s: slot s enabled
    bool primask_ = false;
    uint32_t basepri_ = 0;
    int activeDepth_ = 0;
    uint32_t activePrio_[8]{};
    bool dispatching_ = false;
    bool halted_ = false;
    simport::Cycles heldUntil_ = 0;
    simport::Cycles sysTickPeriod_ = 0;
    simport::Cycles sysTickOrigin_ = 0;
    uint64_t sysTickBase_ = 0;
    bool sysTickInterrupt_ = false;
    uint64_t sysTickScheduled_ = 0;
    // The wrap count last worked out and the cycles over which it holds,
    // [sysTickFrom_, sysTickUntil_) (empty: none yet), so that a look at
    // the count within one period costs two compares and no division.
    mutable simport::Cycles sysTickFrom_ = simport::kNever;
    mutable simport::Cycles sysTickUntil_ = 0;
    mutable uint64_t sysTickCount_ = 0;
    simport::EventId sysTickEvent_ = 0;
};

// The core of the chip that is running now (set with the runtime).
extern Core* currentCore;
inline Core& core() { return *currentCore; }

}  // namespace host
