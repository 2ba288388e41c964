// Arming the two capture channels of TIM2 for a measurement run.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

extern TIM_HandleTypeDef htim2;  // capture timer (platform)
extern TIM_HandleTypeDef htim3;  // pulse generator (platform)

// Arms channel 1 (local pulse) or channel 2 (PPS) to record `length`
// timestamps into `buffer` by DMA.  0 on success, 1 when the stream
// refuses to start (the channel is then left disarmed).
int TimIc1DmaStart(TIM_HandleTypeDef* htim, uint32_t channel, uint32_t* buffer, uint16_t length);
int TimIc2DmaStart(TIM_HandleTypeDef* htim, uint32_t channel, uint32_t* buffer, uint16_t length);

// Arms both channels for a run of `num` intervals (num + 1 timestamps) and
// resets the run bookkeeping.  1 if either channel failed, else 0.
int restartCaptureTimer(uint16_t num);
