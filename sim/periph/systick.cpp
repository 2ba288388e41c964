// The system timer: a 24-bit down counter on the core clock (CLKSOURCE
// set) or on the core clock / 8 (clear), which drives the core model's
// tick (host::Core::runSysTick).
//
// The counter counts LOAD, LOAD - 1, ... 1, 0, and on the next clock
// reloads from LOAD: one wrap every LOAD + 1 counter clocks.  Reaching 0
// from 1 is the wrap: it sets COUNTFLAG and, with TICKINT, pends the
// SysTick exception.  Nothing is counted per cycle: the core model keeps
// the phase (the cycle of a wrap, the wrap count there, the period) and
// VAL and COUNTFLAG are worked out from it when read.
//
// - CTRL: ENABLE starts the counter from VAL (at 0 it reloads on the next
//   clock, so the first period is a whole one); clearing it stops the
//   counter where it is.  COUNTFLAG is set at a wrap and cleared by a read
//   of CTRL.
// - LOAD: stored; the counter takes it at its next reload, so a write while
//   counting changes the period from the next wrap on.
// - VAL: reads what is left at that instant; any write clears the counter
//   and COUNTFLAG (no wrap, no exception), and it reloads on the next clock.
// - CALIB is not modelled.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

SysTick_Type hostSysTick;

namespace halhost {
namespace {

const char* const kSysTickNames[] = {"CTRL", "LOAD", "VAL", "CALIB"};
hwreg::BlockName sysTickName{"SysTick", &hostSysTick, sizeof hostSysTick, kSysTickNames, 4};

constexpr uint32_t kCtrlBits = SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT | SysTick_CTRL_CLKSOURCE;

// The wrap count when COUNTFLAG was last cleared: it is set while the
// core model's count is past it.
uint64_t flagClearedAt = 0;

// Core cycles per counter clock.
simport::Cycles divisor() { return (hostSysTick.CTRL.bits & SysTick_CTRL_CLKSOURCE) != 0 ? 1 : 8; }

// The counter at this instant.  Stopped, it holds what VAL stores.
uint32_t counter() {
    const host::Core& c = host::core();
    if (!c.sysTickRunning()) return hostSysTick.VAL.bits;
    const simport::Cycles now = c.cycles(), origin = c.sysTickOrigin(), period = c.sysTickPeriod();
    const simport::Cycles d = divisor();
    if (now < origin) return static_cast<uint32_t>((origin - now + d - 1) / d);  // before a new LOAD's first wrap
    const simport::Cycles e = (now - origin) % period;
    return e < d ? 0u : static_cast<uint32_t>(period / d - e / d);
}

// Starts counting from the counter's present value.  A reload of 0 keeps
// the counter at 0: no wrap ever comes.
void start() {
    host::Core& c = host::core();
    const uint32_t load = hostSysTick.LOAD.bits;
    if (load == 0) return;
    const simport::Cycles d = divisor(), period = (static_cast<simport::Cycles>(load) + 1) * d;
    const uint32_t left = hostSysTick.VAL.bits;
    const uint64_t count = c.sysTicks();
    if (left == 0) {
        c.runSysTick(c.cycles(), count, period);
    } else {
        c.runSysTick(c.cycles() + left * d, count + 1, period);
    }
}

void stop() {
    hostSysTick.VAL.bits = counter();
    host::core().stopSysTick();
}

void writeCtrl(uint32_t value) {
    hwreg::checkBits(hostSysTick.CTRL.bits, value, kCtrlBits | SysTick_CTRL_COUNTFLAG);
    const uint32_t before = hostSysTick.CTRL.bits;
    const uint32_t after = value & kCtrlBits;
    const bool restart = ((before ^ after) & (SysTick_CTRL_ENABLE | SysTick_CTRL_CLKSOURCE)) != 0;
    if (restart && (before & SysTick_CTRL_ENABLE) != 0) stop();
    hostSysTick.CTRL.bits = after;
    host::core().sysTickInterrupt((after & SysTick_CTRL_TICKINT) != 0);
    if (restart && (after & SysTick_CTRL_ENABLE) != 0) start();
}

void writeLoad(uint32_t value) {
    hwreg::checkBits(hostSysTick.LOAD.bits, value, SysTick_LOAD_RELOAD);
    const uint32_t load = value & SysTick_LOAD_RELOAD;
    hostSysTick.LOAD.bits = load;
    if ((hostSysTick.CTRL.bits & SysTick_CTRL_ENABLE) == 0) return;
    host::Core& c = host::core();
    if (!c.sysTickRunning()) {
        start();  // enabled with a reload of 0: counting starts now
        return;
    }
    if (load == 0) {
        hwreg::unmodelled(&hostSysTick.LOAD.bits, "a reload of 0 while counting");
        return;
    }
    // The period changes at the next reload: the one to come when the
    // counter is at 0 now, otherwise the one after the next wrap.
    const simport::Cycles now = c.cycles(), origin = c.sysTickOrigin(), period = c.sysTickPeriod();
    const simport::Cycles d = divisor(), newPeriod = (static_cast<simport::Cycles>(load) + 1) * d;
    if (now < origin) {
        c.runSysTick(origin, c.sysTickBase(), newPeriod);
        return;
    }
    const simport::Cycles e = (now - origin) % period;
    const uint64_t count = c.sysTicks();
    if (e < d) {
        c.runSysTick(now - e, count, newPeriod);
    } else {
        c.runSysTick(now - e + period, count + 1, newPeriod);
    }
}

void writeVal() {
    host::Core& c = host::core();
    hostSysTick.VAL.bits = 0;
    flagClearedAt = c.sysTicks();
    if (!c.sysTickRunning()) return;
    // From 0 the counter reloads on the next clock: the next wrap is a
    // whole period away, and the count goes on from where it is.
    const uint32_t load = hostSysTick.LOAD.bits;
    if (load == 0) {
        c.stopSysTick();
        return;
    }
    c.runSysTick(c.cycles(), flagClearedAt, (static_cast<simport::Cycles>(load) + 1) * divisor());
}

void reset() {
    std::memset(static_cast<void*>(&hostSysTick), 0, sizeof hostSysTick);
    flagClearedAt = 0;
}
ModelReset sysTickReset{&reset};

}  // namespace
}  // namespace halhost

namespace hwreg {

uint32_t sysTickRead(const volatile uint32_t& reg, uint32_t mask) {
    using namespace halhost;
    if (&reg == &hostSysTick.CTRL.bits) {
        const uint64_t count = host::core().sysTicks();
        const uint32_t flag = count > flagClearedAt ? SysTick_CTRL_COUNTFLAG : 0u;
        flagClearedAt = count;  // every read clears it
        return (hostSysTick.CTRL.bits | flag) & mask;
    }
    if (&reg == &hostSysTick.VAL.bits) return counter() & mask;
    return reg & mask;
}

void sysTickWrite(volatile uint32_t& reg, uint32_t value) {
    using namespace halhost;
    if (&reg == &hostSysTick.CTRL.bits) {
        writeCtrl(value);
    } else if (&reg == &hostSysTick.LOAD.bits) {
        writeLoad(value);
    } else {
        writeVal();
    }
}

}  // namespace hwreg
