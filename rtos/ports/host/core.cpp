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
    setEnabled(slot(SysTick_IRQn), true);
    setEnabled(slot(PendSV_IRQn), true);
    setEnabled(slot(SVCall_IRQn), true);
    for (int irq = NonMaskableInt_IRQn; irq <= UsageFault_IRQn; ++irq) {
        setEnabled(slot(irq), true);
    }
}

void Core::setEnabled(int s, bool on) {
    enabled_[s] = on;
    const uint64_t bit = uint64_t{1} << (s % 64);
    enabledMask_[s / 64] = on ? enabledMask_[s / 64] | bit : enabledMask_[s / 64] & ~bit;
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
    // Twelve bytes compared as two words (SHP is plain storage).
    uint64_t now8, seen8;
    uint32_t now4, seen4;
    const auto* shp = const_cast<const uint8_t*>(hostScb.SHP);
    std::memcpy(&now8, shp, 8);
    std::memcpy(&now4, shp + 8, 4);
    std::memcpy(&seen8, shpSeen_, 8);
    std::memcpy(&seen4, shpSeen_ + 8, 4);
    if (now8 == seen8 && now4 == seen4) return;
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
    setEnabled(slot(irq), on);
    if (on) {
        dispatch();
    }
}
bool Core::enabled(int irq) const { return enabled_[slot(irq)]; }

void Core::setPending(int irq) {
    const int s = slot(irq);
    if (pendingCount_ == 0 && enabled_[s] && !dispatching_ && activeDepth_ == 0 && !primask_ && basepri_ == 0 &&
        !halted_ && heldUntil_ == 0) {
        // Nothing else pending, nothing masking and no handler running:
        // dispatch would take exactly this one, so it is taken without being
        // marked and searched for (the handler clears the mark first).
        takeSystemPriorities();
        dispatching_ = true;
        runHandler(s);
        takeRest();
        return;
    }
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

// The pending, enabled exception the core takes now, or -1: the highest
// priority (lowest number; NMI and the faults, exception numbers 2..6, have
// fixed priorities above every configurable one and are never masked),
// then the lowest exception number.  PRIMASK and BASEPRI mask the
// configurable ones; a running handler lets only higher priorities in.
int Core::nextToTake() const {
    int best = -1;
    int bestPriority = 0;
    for (int w = 0; w < 2; ++w) {
        uint64_t bits = pendingMask_[w] & enabledMask_[w];
        while (bits != 0) {
            const int s = w * 64 + __builtin_ctzll(bits);
            bits &= bits - 1;
            int priority;
            if (s >= 2 && s <= 6) {
                priority = s == 2 ? -3 : s == 3 ? -2 : -1;
            } else {
                priority = prio_[s];
                if (primask_) continue;
                if (basepri_ != 0 && static_cast<uint32_t>(priority) >= basepri_) continue;
                if (activeDepth_ > 0 && static_cast<uint32_t>(priority) >= activePrio_[activeDepth_ - 1]) continue;
            }
            if (best < 0 || priority < bestPriority) {
                best = s;
                bestPriority = priority;
            }
        }
    }
    return best;
}

void Core::dispatch() {
    if (halted_ || pendingCount_ == 0 || dispatching_ || (heldUntil_ != 0 && heldUntil() != 0)) {
        return;
    }
    takeSystemPriorities();
    dispatching_ = true;
    takeRest();
}

// dispatch's loop, dispatching_ set: what became pending meanwhile, then
// the switch on exception return.
void Core::takeRest() {
    for (;;) {
        // Most handlers leave nothing pending: no need to look again.
        const int best = pendingCount_ == 0 ? -1 : nextToTake();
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
    sysTickFrom_ = simport::kNever;
    sysTickUntil_ = 0;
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

// The count at cycle `now`, outside the span last worked out.
uint64_t Core::sysTicksAt(simport::Cycles now) const {
    if (now < sysTickOrigin_) {
        sysTickCount_ = sysTickBase_ - 1;
        sysTickFrom_ = 0;
        sysTickUntil_ = sysTickOrigin_;
    } else {
        const uint64_t wraps = (now - sysTickOrigin_) / sysTickPeriod_;
        sysTickCount_ = sysTickBase_ + wraps;
        sysTickFrom_ = sysTickOrigin_ + wraps * sysTickPeriod_;
        sysTickUntil_ = sysTickFrom_ + sysTickPeriod_;
    }
    return sysTickCount_;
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
