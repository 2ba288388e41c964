// General-purpose timers: time base, update interrupt, and the hooks that
// the capture and PWM models build on.

#include <cstring>
#include <initializer_list>

#include "core.h"
#include "hal_host.h"
#include "tim_model.h"

// Models three timers by scheduling one event per counter overflow instead of counting. The HAL
// calls write the registers, and timerRestart turns these and the current clocks into a period in
// core cycles. updateEvent then re-arms itself every period, raises the update flag and, if
// enabled, the interrupt, which HAL_TIM_IRQHandler passes to the firmware's callback. The start of
// the current period is kept in origin, so a position within it can be worked out from the cycle
// count.
TIM_TypeDef hostTIM2, hostTIM3, hostTIM11;

namespace halhost {
namespace {

TimerModel timers[3];

void updateEvent(void* ctx) {
    TimerModel& t = *static_cast<TimerModel*>(ctx);
    // This event has fired, so its id is dropped before anything can try to cancel it.
    t.updateEvent = 0;
    if (!t.running) return;
    // Advances by exactly one period instead of reading the current cycle, so lateness never adds
    // up: from origin 0 with period 1000, updates fall at 1000, 2000, 3000.
    t.origin += t.period;
    // Armed before the hook runs, so a hook that calls timerStop finds the next event and cancels
    // it.
    t.updateEvent = port().atCycle(t.origin + t.period, &updateEvent, &t);
    t.regs->SR |= TIM_SR_UIF;
    if (t.onUpdate != nullptr) {
        t.onUpdate(t);
    }
    if ((t.regs->DIER & TIM_DIER_UIE) != 0u) {
        host::core().setPending(t.irq);
    }
}

void reset() {
    for (TIM_TypeDef* r : {&hostTIM2, &hostTIM3, &hostTIM11}) {
        std::memset(r, 0, sizeof *r);
    }
    // A fresh model forgets its registers too; they must be set again because timerModel finds a
    // timer by that pointer.
    timers[0] = TimerModel{};
    timers[0].regs = &hostTIM2;
    timers[0].irq = TIM2_IRQn;
    timers[1] = TimerModel{};
    timers[1].regs = &hostTIM3;
    timers[1].irq = TIM3_IRQn;
    timers[2] = TimerModel{};
    timers[2].regs = &hostTIM11;
    timers[2].irq = TIM1_TRG_COM_TIM11_IRQn;
}
ModelReset timReset{&reset};

}  // namespace

TimerModel* timerModel(const TIM_TypeDef* tim) {
    for (TimerModel& t : timers) {
        if (t.regs == tim) return &t;
    }
    return nullptr;
}

// May be called on a stopped timer. It leaves the registers alone, so a caller that wants the
// timer to stay off clears CEN as well.
void timerStop(TimerModel& t) {
    if (t.updateEvent != 0) {
        port().cancel(t.updateEvent);
        t.updateEvent = 0;
    }
    t.running = false;
}

void timerRestart(TimerModel& t) {
    timerStop(t);
    const uint32_t hclk = hclkHz();
    const uint32_t tclk = timerClockHz(t.regs);
    // Whole core cycles per timer clock, at least 1. With HCLK at 96 MHz and a timer clock of 48
    // MHz it is 2; PSC 47 and ARR 999 then give 48 * 1000 * 2 = 96000 cycles, or 1 ms.
    t.cyclesPerCount = tclk >= hclk ? 1 : hclk / tclk;
    const Cycles counts = (static_cast<Cycles>(t.regs->PSC) + 1) * (static_cast<Cycles>(t.regs->ARR) + 1);
    t.period = counts * t.cyclesPerCount;
    t.origin = cycles();
    t.regs->CNT = 0;
    // With CEN clear the period and origin are still updated, but no event is scheduled.
    if ((t.regs->CR1 & TIM_CR1_CEN) != 0u) {
        t.running = true;
        t.updateEvent = port().atCycle(t.origin + t.period, &updateEvent, &t);
    }
    // The counter starts over from 0: outputs compare against the new count.
    if (t.onRestart != nullptr) {
        t.onRestart(t);
    }
}

}  // namespace halhost

using namespace halhost;

// Empty weak defaults, which the firmware replaces at link time by defining functions of the same
// name.
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_MspPostInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_IC_CaptureHalfCpltCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_ErrorCallback(TIM_HandleTypeDef*) {}

namespace halhost {
HAL_StatusTypeDef timerBaseInit(TIM_HandleTypeDef* htim, bool withMsp) {
    if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
    TimerModel* t = timerModel(htim->Instance);
    if (t == nullptr) return HAL_ERROR;
    // The state leaves RESET below, so a repeated init does not run the MSP hook again.
    if (withMsp && htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    TIM_TypeDef* r = htim->Instance;
    r->CR1 = (r->CR1 & ~TIM_CR1_ARPE) | (htim->Init.AutoReloadPreload & TIM_CR1_ARPE);
    r->ARR = htim->Init.Period;
    r->PSC = htim->Init.Prescaler;
    r->EGR = TIM_EGR_UG;  // the update event zeroes counter and prescaler
    t->handle = htim;
    // Must follow the writes to ARR and PSC, which it reads. A timer that was already enabled
    // carries on with the new period.
    timerRestart(*t);
    htim->State = HAL_TIM_STATE_READY;
    for (auto& s : htim->ChannelState) s = HAL_TIM_CHANNEL_STATE_READY;
    return HAL_OK;
}
}  // namespace halhost

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) { return timerBaseInit(htim, true); }

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
    TimerModel* t = timerModel(htim->Instance);
    if (t == nullptr) return HAL_ERROR;
    // Set before timerRestart, which schedules updates only when it finds CEN set. Starting a
    // running timer begins its count again from 0.
    htim->Instance->CR1 |= TIM_CR1_CEN;
    timerRestart(*t);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    if (htim == nullptr || timerModel(htim->Instance) == nullptr) return HAL_ERROR;
    htim->Instance->DIER |= TIM_DIER_UIE;
    return HAL_TIM_Base_Start(htim);
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
    TimerModel* t = timerModel(htim->Instance);
    if (t == nullptr) return HAL_ERROR;
    htim->Instance->DIER &= ~TIM_DIER_UIE;
    htim->Instance->CR1 &= ~TIM_CR1_CEN;
    timerStop(*t);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, const TIM_ClockConfigTypeDef*) {
    // The clock source is neither stored nor applied; timerRestart derives the rate from the APB
    // clock.
    return htim != nullptr ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* config) {
    if (htim == nullptr || config == nullptr) return HAL_ERROR;
    htim->Instance->CR2 = (htim->Instance->CR2 & ~0x70u) | (config->MasterOutputTrigger & 0x70u);
    htim->Instance->SMCR = (htim->Instance->SMCR & ~0x80u) | (config->MasterSlaveMode & 0x80u);
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* r = htim->Instance;
    if ((r->SR & TIM_SR_UIF) != 0u && (r->DIER & TIM_DIER_UIE) != 0u) {
        // Cleared before the callback, so an update that arrives while the callback runs is not
        // lost.
        r->SR &= ~TIM_SR_UIF;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

void TIM_CCxChannelCmd(TIM_TypeDef* tim, uint32_t channel, uint32_t channelState) {
    // The channel is a bit offset into CCER, not an index: TIM_CHANNEL_2 is 4 and selects bit 4.
    // Clearing first lets the same code enable or disable the output.
    const uint32_t bit = TIM_CCER_CC1E << (channel & 0x1Fu);
    tim->CCER &= ~bit;
    tim->CCER |= (channelState & 1u) << (channel & 0x1Fu);
}
