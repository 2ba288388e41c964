// Capture arming.  These are the steps of the HAL's capture-with-DMA start
// without its driver state checks, so that a channel can be re-armed while
// the HAL still regards it as busy (a run being abandoned).
#include "discipline/timer_ctrl.h"

#include "discipline/pll_state.h"

// One channel: its DMA request bit, its stream and its capture register.
static int armChannel(TIM_HandleTypeDef* htim, uint32_t channel, uint32_t dmaEnable, uint32_t dmaId,
                      volatile uint32_t* captureRegister, uint32_t* buffer, uint16_t length) {
    DMA_HandleTypeDef* hdma = htim->hdma[dmaId];

    htim->Instance->DIER &= ~dmaEnable;
    // Stops a stream still running; it is released by its interrupt, which
    // pre-empts us as soon as the stream has stopped.  An idle stream
    // refuses harmlessly.
    HAL_DMA_Abort_IT(hdma);

    hdma->XferCpltCallback = TIM_DMACaptureCplt;
    hdma->XferHalfCpltCallback = TIM_DMACaptureHalfCplt;
    hdma->XferErrorCallback = TIM_DMAError;

    if (HAL_DMA_Start_IT(hdma, reinterpret_cast<HAL_Address>(captureRegister), reinterpret_cast<HAL_Address>(buffer),
                         length) != HAL_OK) {
        return 1;
    }

    htim->Instance->DIER |= dmaEnable;
    TIM_CCxChannelCmd(htim->Instance, channel, TIM_CCx_ENABLE);
    if ((htim->Instance->SMCR & TIM_SMCR_SMS) != TIM_SLAVEMODE_TRIGGER) {
        htim->Instance->CR1 |= TIM_CR1_CEN;
    }
    return 0;
}

int TimIc1DmaStart(TIM_HandleTypeDef* htim, uint32_t channel, uint32_t* buffer, uint16_t length) {
    return armChannel(htim, channel, TIM_DIER_CC1DE, TIM_DMA_ID_CC1, &htim->Instance->CCR1, buffer, length);
}

int TimIc2DmaStart(TIM_HandleTypeDef* htim, uint32_t channel, uint32_t* buffer, uint16_t length) {
    return armChannel(htim, channel, TIM_DIER_CC2DE, TIM_DMA_ID_CC2, &htim->Instance->CCR2, buffer, length);
}

int restartCaptureTimer(uint16_t num) {
    const uint16_t transfers = static_cast<uint16_t>(num + 1);
    const int refFailed = TimIc2DmaStart(&htim2, TIM_CHANNEL_2, gpsdoParam.refBuf, transfers);
    const int genFailed = TimIc1DmaStart(&htim2, TIM_CHANNEL_1, gpsdoParam.genBuf, transfers);

    captureRemain = num;
    gpsdoParam.refNum = num;
    gpsdoParam.genNum = num;
    genCaptureStatus = 0;
    refCaptureStatus = 0;
    // A run abandoned after one stream completed leaves its completion
    // flag behind; kept, it would make the next run's snapshot as soon as
    // the other stream completes, with a buffer the new run has not filled.
    rcnt = 0;
    gcnt = 0;

    return (refFailed != 0 || genFailed != 0) ? 1 : 0;
}
