// Host plumbing shared by the peripheral models (reset functions, pin
// listeners) and the core's busy loop.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "kernel.h"
#include "runtime.h"
#include "stm32f4xx_hal.h"

// Defined by the start-up code of the firmware; this default serves tests.
__attribute__((weak)) uint32_t SystemCoreClock = HSI_VALUE;

namespace halhost {

namespace {
ModelReset* resets = nullptr;
simport::ResetCause lastCause = simport::ResetCause::PowerOn;

struct Listener {
    PinListener fn;
    void* ctx;
};
constexpr int kMaxListeners = 4;
Listener listeners[128][kMaxListeners];
uint64_t listened[2] = {};  // pins with at least one listener

void resetCore() {
    // The core leaves reset on the HSI.  A reloaded image has this from its
    // start-up data already; a chip runtime in a test process would
    // otherwise keep the clock an earlier test switched to.
    SystemCoreClock = HSI_VALUE;
    uwTick = 0;
    uwTickPrio = 16;
    uwTickFreq = HAL_TICK_FREQ_1KHZ;
    std::memset(listeners, 0, sizeof listeners);
    listened[0] = listened[1] = 0;
}
ModelReset coreReset{&resetCore};
}  // namespace

ModelReset::ModelReset(void (*f)()) : fn(f), next(nullptr) {
    ModelReset** tail = &resets;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = this;
}

void resetModels(simport::HostPort& p, simport::ResetCause cause) {
    currentHostPort = &p;
    lastCause = cause;
    for (ModelReset* r = resets; r != nullptr; r = r->next) {
        r->fn();
    }
}

simport::ResetCause resetCause() { return lastCause; }
simport::HostPort* currentHostPort = nullptr;

void listenPin(PinId pin, PinListener fn, void* ctx) {
    for (Listener& l : listeners[pin]) {
        if (l.fn == nullptr || (l.fn == fn && l.ctx == ctx)) {
            l = Listener{fn, ctx};
            listened[pin / 64] |= uint64_t{1} << (pin % 64);
            port().listenPin(pin);
            return;
        }
    }
    host::diagnostic("too many listeners on pin %u", pin);
}

void pinChanged(PinId pin, bool level) {
    if ((listened[pin / 64] & (uint64_t{1} << (pin % 64))) == 0) return;
    for (const Listener& l : listeners[pin]) {
        if (l.fn != nullptr) {
            l.fn(l.ctx, pin, level);
        }
    }
}

__attribute__((weak)) void usartReceive(uint8_t, uint8_t) {}

}  // namespace halhost

// Most busy waits (the bit-banged buses' delays, the HAL's polls) pass on
// the fast path: the task may keep the core for the whole wait (the gate,
// see host::Core::spinGate) and nothing is due before its end (the
// engine's quiet advance), so the wait only moves the core's cycle on.
// That is exactly what Kernel::busyWait would do then; everything else
// (a rival of equal priority, an event due, a handler, a halted core) goes
// there.  That call is kept out of line: inlined, it made every wait save
// and restore the registers the slow path needs, fast path or not.
namespace {
[[gnu::noinline]] void spinTheSlowWay(uint32_t cycles) { host::kernel().busyWait(cycles); }
}  // namespace

void coreSpinCycles(uint32_t cycles) {
    host::Core& c = host::core();
    if (*c.spinGate() <= 1 && simport::advanceQuietly(c.quiet(), cycles)) [[likely]] return;
    spinTheSlowWay(cycles);
}
