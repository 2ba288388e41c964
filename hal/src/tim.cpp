// Timers: time base, input capture and PWM channel set-up, start and stop,
// the interrupt handler, and the callbacks of the capture DMA streams.

#include "stm32f4xx_hal.h"

namespace {

int channelIndex(uint32_t channel) { return static_cast<int>(channel / 4u); }  // 0..3

// CCMR register and shift of a channel (1 and 3 in the low byte, 2 and 4 in
// the high byte).
template <typename F>
void withCcmr(TIM_TypeDef* tim, uint32_t channel, F f) {
    const uint32_t shift = (channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_4) ? 8u : 0u;
    if (channel <= TIM_CHANNEL_2) {
        f(tim->CCMR1, shift);
    } else {
        f(tim->CCMR2, shift);
    }
}

volatile uint32_t& ccrOf(TIM_TypeDef* tim, uint32_t channel) {
    switch (channel) {
        case TIM_CHANNEL_1: return tim->CCR1;
        case TIM_CHANNEL_2: return tim->CCR2;
        case TIM_CHANNEL_3: return tim->CCR3;
        default: return tim->CCR4;
    }
}

bool inTriggerMode(const TIM_TypeDef* tim) { return (tim->SMCR & TIM_SMCR_SMS) == TIM_SLAVEMODE_TRIGGER; }

// The time base: counting direction and clock division, ARR preload, ARR
// and PSC, then an update event that loads them and restarts the counter
// and prescaler at 0.  The update flag of that event is cleared: it is no
// elapsed period (an interrupt enabled afterwards would report one at once).
void setBaseConfig(TIM_TypeDef* tim, const TIM_Base_InitTypeDef& init) {
    uint32_t cr1 = tim->CR1;
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE);
    cr1 |= init.CounterMode | init.ClockDivision | (init.AutoReloadPreload & TIM_CR1_ARPE);
    tim->CR1 = cr1;
    tim->ARR = init.Period;
    tim->PSC = init.Prescaler;
    tim->EGR = TIM_EGR_UG;
    tim->SR = ~TIM_SR_UIF;
}

HAL_StatusTypeDef baseInit(TIM_HandleTypeDef* htim, bool withMsp) {
    if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        if (withMsp) HAL_TIM_Base_MspInit(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    setBaseConfig(htim->Instance, htim->Init);
    for (auto& s : htim->ChannelState) s = HAL_TIM_CHANNEL_STATE_READY;
    for (auto& s : htim->ChannelNState) s = HAL_TIM_CHANNEL_STATE_READY;
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

bool anyChannelEnabled(const TIM_TypeDef* tim) {
    return (tim->CCER & (TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC4E)) != 0u;
}

TIM_HandleTypeDef* parentTimer(DMA_HandleTypeDef* hdma) { return static_cast<TIM_HandleTypeDef*>(hdma->Parent); }

// The active channel of a finished capture stream: the first
// capture/compare DMA slot that holds this stream (so the stream that
// serves both channel 2 and channel 4 reports channel 2).
HAL_TIM_ActiveChannel channelOfStream(TIM_HandleTypeDef* htim, DMA_HandleTypeDef* hdma, int* index) {
    const uint32_t ids[4] = {TIM_DMA_ID_CC1, TIM_DMA_ID_CC2, TIM_DMA_ID_CC3, TIM_DMA_ID_CC4};
    const HAL_TIM_ActiveChannel active[4] = {HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2,
                                             HAL_TIM_ACTIVE_CHANNEL_3, HAL_TIM_ACTIVE_CHANNEL_4};
    for (int i = 0; i < 4; ++i) {
        if (htim->hdma[ids[i]] == hdma) {
            *index = i;
            return active[i];
        }
    }
    *index = -1;
    return HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

}  // namespace

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_MspPostInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_IC_CaptureHalfCpltCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_ErrorCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) { return baseInit(htim, true); }

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim) {
    if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
    htim->State = HAL_TIM_STATE_BUSY;
    if (!inTriggerMode(htim->Instance)) htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
    if (htim == nullptr || htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->DIER |= TIM_DIER_UIE;
    if (!inTriggerMode(htim->Instance)) htim->Instance->CR1 |= TIM_CR1_CEN;
    return HAL_OK;
}

// The counter stops only when no channel is still in use.
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim) {
    if (htim == nullptr) return HAL_ERROR;
    htim->Instance->DIER &= ~TIM_DIER_UIE;
    if (!anyChannelEnabled(htim->Instance)) htim->Instance->CR1 &= ~TIM_CR1_CEN;
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// Only the internal clock: slave mode off, no external trigger.
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, const TIM_ClockConfigTypeDef* config) {
    if (htim == nullptr || config == nullptr) return HAL_ERROR;
    if (config->ClockSource != TIM_CLOCKSOURCE_INTERNAL) return HAL_ERROR;
    htim->State = HAL_TIM_STATE_BUSY;
    htim->Instance->SMCR &= ~(TIM_SMCR_SMS | TIM_SMCR_TS | 0xFF00u);  // SMS, TS, ETF, ETPS, ECE, ETP
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef* htim) { return baseInit(htim, false); }

// The channel is off while it changes: input selection and filter, edge,
// then the input prescaler.
HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_IC_InitTypeDef* config,
                                           uint32_t channel) {
    if (htim == nullptr || config == nullptr || channel > TIM_CHANNEL_4 || (channel % 4u) != 0u) return HAL_ERROR;
    TIM_TypeDef* tim = htim->Instance;
    tim->CCER &= ~(TIM_CCER_CC1E << channel);
    withCcmr(tim, channel, [config](auto& ccmr, uint32_t shift) {
        const uint32_t field = (config->ICSelection & TIM_CCMR1_CC1S) | ((config->ICFilter << 4) & TIM_CCMR1_IC1F);
        ccmr = (ccmr & ~((TIM_CCMR1_CC1S | TIM_CCMR1_IC1F) << shift)) | (field << shift);
    });
    const uint32_t polarity = (TIM_CCER_CC1P | TIM_CCER_CC1NP) << channel;
    tim->CCER = (tim->CCER & ~polarity) | ((config->ICPolarity << channel) & polarity);
    withCcmr(tim, channel, [config](auto& ccmr, uint32_t shift) {
        ccmr = (ccmr & ~(TIM_CCMR1_IC1PSC << shift)) | (((config->ICPrescaler) & TIM_CCMR1_IC1PSC) << shift);
    });
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return baseInit(htim, false); }

// The channel is off while it changes: output mode, polarity, compare
// value, then compare preload (as PWM needs) and fast mode.
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                            uint32_t channel) {
    if (htim == nullptr || config == nullptr || channel > TIM_CHANNEL_4 || (channel % 4u) != 0u) return HAL_ERROR;
    TIM_TypeDef* tim = htim->Instance;
    tim->CCER &= ~(TIM_CCER_CC1E << channel);
    withCcmr(tim, channel, [config](auto& ccmr, uint32_t shift) {
        const uint32_t cleared = ccmr & ~((TIM_CCMR1_OC1M | TIM_CCMR1_CC1S) << shift);
        ccmr = cleared | ((config->OCMode & TIM_CCMR1_OC1M) << shift);
    });
    const uint32_t polarity = TIM_CCER_CC1P << channel;
    tim->CCER = (tim->CCER & ~polarity) | ((config->OCPolarity << channel) & polarity);
    ccrOf(tim, channel) = config->Pulse;
    withCcmr(tim, channel, [config](auto& ccmr, uint32_t shift) {
        const uint32_t fast = (config->OCFastMode & TIM_CCMR1_OC1FE) << shift;
        ccmr = (ccmr & ~(TIM_CCMR1_OC1FE << shift)) | (TIM_CCMR1_OC1PE << shift) | fast;
    });
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel) {
    if (htim == nullptr || channel > TIM_CHANNEL_4 || (channel % 4u) != 0u) return HAL_ERROR;
    if (htim->ChannelState[channelIndex(channel)] != HAL_TIM_CHANNEL_STATE_READY) return HAL_ERROR;
    htim->ChannelState[channelIndex(channel)] = HAL_TIM_CHANNEL_STATE_BUSY;
    TIM_CCxChannelCmd(htim->Instance, channel, TIM_CCx_ENABLE);
    if (!inTriggerMode(htim->Instance) && (htim->Instance->CR1 & TIM_CR1_CEN) == 0u) {
        htim->Instance->CR1 |= TIM_CR1_CEN;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* config) {
    if (htim == nullptr || config == nullptr) return HAL_ERROR;
    TIM_TypeDef* tim = htim->Instance;
    tim->CR2 = (tim->CR2 & ~TIM_CR2_MMS) | (config->MasterOutputTrigger & TIM_CR2_MMS);
    tim->SMCR = (tim->SMCR & ~TIM_SMCR_MSM) | (config->MasterSlaveMode & TIM_SMCR_MSM);
    return HAL_OK;
}

// Capture/compare events first, then the update.  A flag is cleared by
// writing 0 to it alone (SR = ~flag), never by read-modify-write, which
// could lose a flag set in between.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* tim = htim->Instance;
    const HAL_TIM_ActiveChannel active[4] = {HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2,
                                             HAL_TIM_ACTIVE_CHANNEL_3, HAL_TIM_ACTIVE_CHANNEL_4};
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t flag = TIM_SR_CC1IF << i;
        if ((tim->SR & flag) == 0u || (tim->DIER & (TIM_DIER_CC1IE << i)) == 0u) continue;
        tim->SR = ~flag;
        htim->Channel = active[i];
        const uint32_t ccmr = i < 2 ? tim->CCMR1 : tim->CCMR2;
        if (((ccmr >> (8 * (i % 2))) & TIM_CCMR1_CC1S) != 0u) {
            HAL_TIM_IC_CaptureCallback(htim);
        } else {
            HAL_TIM_OC_DelayElapsedCallback(htim);
            HAL_TIM_PWM_PulseFinishedCallback(htim);
        }
        htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    }
    if ((tim->SR & TIM_SR_UIF) != 0u && (tim->DIER & TIM_DIER_UIE) != 0u) {
        tim->SR = ~TIM_SR_UIF;
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

void TIM_CCxChannelCmd(TIM_TypeDef* tim, uint32_t channel, uint32_t channelState) {
    const uint32_t shift = channel & 0x1Fu;
    tim->CCER &= ~(TIM_CCER_CC1E << shift);
    tim->CCER |= (channelState & 1u) << shift;
}

void TIM_DMACaptureCplt(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    if (index >= 0 && hdma->Init.Mode != DMA_CIRCULAR) htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_READY;
    HAL_TIM_IC_CaptureCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

void TIM_DMACaptureHalfCplt(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    HAL_TIM_IC_CaptureHalfCpltCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

void TIM_DMAError(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    if (index >= 0) htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_READY;
    HAL_TIM_ErrorCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}
