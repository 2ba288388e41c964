// The completion of a capture transfer hands the run to the disciplining
// task; the PPS edge counts the run down, lights the LED, wakes the clock
// and heartbeat tasks and, on request, realigns the local pulse.
#include "discipline/interrupt.h"

#include "FreeRTOS.h"
#include "discipline/pll_state.h"
#include "discipline/timer_ctrl.h"
#include "platform/main.h"
#include "task.h"

// DMA interrupt context: the run's transfer into the raw buffer is
// complete, so the flags may announce it.
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef* htim) {
    if (htim->Instance != TIM2) {
        return;
    }
    if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_2) {
        gpsdoStatus.refCaptureNum = gpsdoParam.refNum;
        rcnt = 1;
        refCaptureStatus = 1;
    } else if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_1) {
        gpsdoStatus.genCaptureNum = gpsdoParam.genNum;
        gcnt = 1;
        genCaptureStatus = 1;
    }
}

// EXTI line 4 interrupt context.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    if (resetTim3CntEnb == 1) {
        // Re-applying the time base generates an update event: TIM3's
        // counter and prescaler restart now, so its edges fall a whole
        // number of periods after this PPS edge.
        if (HAL_TIM_Base_Init(&htim3) != HAL_OK) {
            Error_Handler();
        }
        HAL_TIM_MspPostInit(&htim3);
        resetTim3CntEnb = 0;
    }

    if (GPIO_Pin == PPS_EXTI_PIN) {
        HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
        // The interrupt is enabled before the tasks exist.
        BaseType_t woken = pdFALSE;
        if (clockTaskHandle != NULL) {
            vTaskNotifyGiveFromISR(clockTaskHandle, &woken);
        }
        if (defaultTaskHandle != NULL) {
            vTaskNotifyGiveFromISR(defaultTaskHandle, &woken);
        }
        portYIELD_FROM_ISR(woken);
    }

    if (captureRemain > 0) {
        captureRemain = static_cast<uint16_t>(captureRemain - 1);
    }
}
