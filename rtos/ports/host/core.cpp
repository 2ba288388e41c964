#include "core.h"

#include <cstring>

#include "FreeRTOS.h"
#include "cmsis_os.h"
#include "core_cm4.h"
#include "kernel.h"
#include "runtime.h"

namespace host {

namespace {
// Until the start-up code installs the firmware's table, the kernel's own
// handlers serve the system exceptions.
void defaultSysTick() { osSystickHandler(); }
}  // namespace

Core::Core(simport::HostPort& port) : port_(port), quiet_(port.quietAdvance()) {
    vectors_[slot(SysTick_IRQn)] = &defaultSysTick;
    vectors_[slot(PendSV_IRQn)] = &PendSV_Handler;
    prio_[slot(SysTick_IRQn)] = 15;
    prio_[slot(PendSV_IRQn)] = 15;
    // Fixed-priority exceptions sit above everything configurable.
    enabled_[slot(SysTick_IRQn)] = true;
    enabled_[slot(PendSV_IRQn)] = true;
    enabled_[slot(SVCall_IRQn)] = true;
    for (int irq = NonMaskableInt_IRQn; irq <= UsageFault_IRQn; ++irq) {
        enabled_[slot(irq)] = true;
    }
}

void Core::installVectorTable(const VectorHandler* table, int count) {
    for (int s = 1; s < kSlots && s < count; ++s) {
        vectors_[s] = table[s];
    }
}

void Core::setPriority(int irq, uint32_t priority) {
    prio_[slot(irq)] = static_cast<uint8_t>(priority & 0xF);
    // A system exception's priority lives in SCB SHP, where the firmware
    // writes it too.
    if (irq >= MemoryManagement_IRQn && irq < 0) {
        const int i = (irq & 0xF) - 4;
        hostScb.SHP[i] = static_cast<uint8_t>((priority & 0xF) << 4);
        shpSeen_[i] = hostScb.SHP[i];
    }
}

// Priorities the firmware has written to SCB SHP since the last look.
void Core::takeSystemPriorities() {
    if (std::memcmp(const_cast<const uint8_t*>(hostScb.SHP), shpSeen_, sizeof shpSeen_) == 0) return;
    for (int i = 0; i < 12; ++i) {
        const uint8_t shp = hostScb.SHP[i];
        if (shp != shpSeen_[i]) {
            shpSeen_[i] = shp;
            prio_[4 + i] = static_cast<uint8_t>(shp >> 4);
        }
    }
}
uint32_t Core::priority(int irq) const { return prio_[slot(irq)]; }

void Core::enable(int irq, bool on) {
    enabled_[slot(irq)] = on;
    if (on) {
        dispatch();
    }
}
bool Core::enabled(int irq) const { return enabled_[slot(irq)]; }

void Core::setPending(int irq) {
    const int s = slot(irq);
    if (!pending_[s]) {
        pending_[s] = true;
        ++pendingCount_;
        pendingMask_[s / 64] |= uint64_t{1} << (s % 64);
    }
    dispatch();
}

void Core::clearPending(int irq) {
    const int s = slot(irq);
    if (pending_[s]) {
        pending_[s] = false;
        --pendingCount_;
        pendingMask_[s / 64] &= ~(uint64_t{1} << (s % 64));
    }
}

bool Core::pending(int irq) const { return pending_[slot(irq)]; }

void Core::setPrimask(bool masked) {
    primask_ = masked;
    if (!masked) {
        dispatch();
    }
}

void Core::setBasepri(uint32_t priority) {
    basepri_ = priority;
    dispatch();
}

bool Core::canTake(int s) const {
    if (!pending_[s] || !enabled_[s]) {
        return false;
    }
    // NMI and the faults (exception numbers 2..6) have fixed priorities
    // above every configurable one and are not masked.
    const bool fixedPriority = s >= 2 && s <= 6;
    if (!fixedPriority) {
        if (primask_) {
            return false;
        }
        if (basepri_ != 0 && prio_[s] >= basepri_) {
            return false;
        }
    }
    if (activeDepth_ > 0 && !fixedPriority && prio_[s] >= activePrio_[activeDepth_ - 1]) {
        return false;  // no pre-emption at equal or lower priority
    }
    return true;
}

namespace {
// NMI, HardFault and the other faults (exception numbers 2..6) have fixed
// priorities above every configurable one.
int effectivePriority(int s, const uint8_t* prio) {
    if (s == 2) return -3;
    if (s == 3) return -2;
    if (s >= 4 && s <= 6) return -1;
    return prio[s];
}
}  // namespace

void Core::dispatch() {
    if (halted_ || pendingCount_ == 0 || dispatching_ || (heldUntil_ != 0 && heldUntil() != 0)) {
        return;
    }
    takeSystemPriorities();
    dispatching_ = true;
    for (;;) {
        int best = -1;
        for (int w = 0; w < 2; ++w) {
            uint64_t bits = pendingMask_[w];
            while (bits != 0) {
                const int s = w * 64 + __builtin_ctzll(bits);
                bits &= bits - 1;
                if (canTake(s) &&
                    (best < 0 || effectivePriority(s, prio_) < effectivePriority(best, prio_))) {
                    best = s;
                }
            }
        }
        if (best < 0 || halted_) {
            break;
        }
        runHandler(best);
    }
    dispatching_ = false;
    // Interrupts taken while a task held the core may have made another
    // task due: switch now, as the exception return would.
    if (activeDepth_ == 0) {
        runtime()->kernel.preemptIfNeeded();
    }
}

void Core::runHandler(int s) {
    clearPending(s - 16);
    if (activeDepth_ >= 8) {
        halt("interrupt nesting deeper than the model allows");
        return;
    }
    const bool fixedPriority = s >= 2 && s <= 6;
    activePrio_[activeDepth_++] = fixedPriority ? 0 : prio_[s];
    // A busy wait inside a handler takes the slow way (it is reported
    // there); the interrupted task's gate is back once the handler is done.
    const uint32_t* gate = spinGate_;
    closeSpinGate();
    VectorHandler h = vectors_[s];
    if (h != nullptr) {
        h();
    } else {
        halt("interrupt without a handler");
    }
    --activeDepth_;
    openSpinGate(gate);
}

void Core::runSysTick(simport::Cycles origin, uint64_t base, simport::Cycles period) {
    const uint64_t wanted = sysTickEvent_ != 0 ? sysTickScheduled_ : 0;
    stopSysTick();
    sysTickOrigin_ = origin;
    sysTickBase_ = base;
    sysTickPeriod_ = period;
    sysTickCachedCycle_ = ~simport::Cycles{0};
    if (wanted != 0) wantSysTickAt(wanted);
}

void Core::stopSysTick() {
    if (sysTickEvent_ != 0) {
        port_.cancel(sysTickEvent_);
        sysTickEvent_ = 0;
    }
    if (sysTickPeriod_ != 0) {
        sysTickBase_ = sysTicks();
        sysTickPeriod_ = 0;
    }
}

void Core::sysTickInterrupt(bool on) {
    sysTickInterrupt_ = on;
    if (!on && sysTickEvent_ != 0) {
        port_.cancel(sysTickEvent_);
        sysTickEvent_ = 0;
    }
}

uint64_t Core::sysTicks() const {
    if (sysTickPeriod_ == 0) return sysTickBase_;
    const simport::Cycles now = port_.cycles();
    if (now != sysTickCachedCycle_) {
        sysTickCachedCycle_ = now;
        sysTickCachedCount_ = now < sysTickOrigin_ ? sysTickBase_ - 1
                                                   : sysTickBase_ + (now - sysTickOrigin_) / sysTickPeriod_;
    }
    return sysTickCachedCount_;
}

void Core::wantSysTickAt(uint64_t tick, uint64_t now) {
    if (sysTickPeriod_ == 0 || !sysTickInterrupt_ || halted_) return;
    const uint64_t next = now + 1;
    if (tick < next) tick = next;
    if (sysTickEvent_ != 0) {
        if (sysTickScheduled_ <= tick) return;
        port_.cancel(sysTickEvent_);
    }
    sysTickScheduled_ = tick;
    sysTickEvent_ = port_.atCycle(sysTickOrigin_ + (tick - sysTickBase_) * sysTickPeriod_, &Core::sysTickEvent, this);
}

void Core::sysTickEvent(void* self) {
    Core* c = static_cast<Core*>(self);
    c->sysTickEvent_ = 0;
    c->setPending(SysTick_IRQn);
}

void Core::halt(const char* why) {
    if (!halted_) {
        halted_ = true;
        closeSpinGate();
        stopSysTick();
        diagnostic("core stopped: %s", why);
    }
}


}  // namespace host

// ---------------------------------------------------------------- CMSIS face

void __disable_irq(void) { host::core().setPrimask(true); }
void __enable_irq(void) { host::core().setPrimask(false); }

void NVIC_SystemReset(void) {
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (SCB->AIRCR & SCB_AIRCR_PRIGROUP) | SCB_AIRCR_SYSRESETREQ;
    // The reset happens when control is back at the event loop; until then
    // this context never runs again.
    host::kernel().busyWait(simport::kNever / 2);
    for (;;) {
        host::kernel().busyWait(1u << 30);
    }
}

void hostInstallVectorTable(const VectorHandler* table, int count) {
    host::core().installVectorTable(table, count);
}
