// HAL core: initialisation, the millisecond tick, NVIC wrappers, the core's
// busy loop, and the plumbing shared by the peripheral models.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "kernel.h"
#include "runtime.h"
#include "stm32f4xx_hal.h"

volatile uint32_t uwTick = 0;
uint32_t uwTickPrio = 16;  // invalid until HAL_InitTick runs
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_1KHZ;
SCB_Type hostScb{};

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
    uwTick = 0;
    uwTickPrio = 16;
    uwTickFreq = HAL_TICK_FREQ_1KHZ;
    std::memset(&hostScb, 0, sizeof hostScb);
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

// ---------------------------------------------------------------- HAL core

HAL_StatusTypeDef HAL_Init(void) {
    // Flash prefetch and caches: nothing to model.
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_InitTick(0);
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

// The firmware's time base replaces this; the default ticks from nothing.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t tickPriority) {
    uwTickPrio = tickPriority;
    return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick(void) { uwTick = uwTick + static_cast<uint32_t>(uwTickFreq); }

uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_Delay(uint32_t ms) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = ms;
    if (wait < HAL_MAX_DELAY) {
        wait += static_cast<uint32_t>(uwTickFreq);
    }
    while (HAL_GetTick() - start < wait) {
        coreSpinCycles(1000);
    }
}

void HAL_SuspendTick(void) {}
void HAL_ResumeTick(void) {}

void HAL_NVIC_SetPriorityGrouping(uint32_t group) { NVIC_SetPriorityGrouping(group); }
void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preemptPriority, uint32_t) {
    NVIC_SetPriority(irq, preemptPriority);
}
void HAL_NVIC_EnableIRQ(IRQn_Type irq) { NVIC_EnableIRQ(irq); }
void HAL_NVIC_DisableIRQ(IRQn_Type irq) { NVIC_DisableIRQ(irq); }

void coreSpinCycles(uint32_t cycles) { host::kernel().busyWait(cycles); }
