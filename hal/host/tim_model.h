// Timer models share this: the counter runs from an origin cycle at the
// timer's kernel clock divided by the prescaler, wrapping at ARR + 1.
#pragma once

#include "hal_host.h"

namespace halhost {

struct TimerModel {
    TIM_TypeDef* regs = nullptr;
    TIM_HandleTypeDef* handle = nullptr;  // last handle initialised on it
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    Cycles origin = 0;        // core cycle of the last update (counter 0)
    Cycles period = 0;        // core cycles per counter period
    Cycles cyclesPerCount = 1;
    simport::EventId updateEvent = 0;
    bool running = false;
    // Called at every update (counter wrap) at its exact cycle.
    void (*onUpdate)(TimerModel& t) = nullptr;
    // Called whenever the counter is set back to 0 from software (time-base
    // initialisation, counter start).
    void (*onRestart)(TimerModel& t) = nullptr;
};

TimerModel* timerModel(const TIM_TypeDef* tim);
// Re-reads PSC/ARR, zeroes the counter at the present cycle and, when the
// counter is enabled, schedules the next updates.
void timerRestart(TimerModel& t);
void timerStop(TimerModel& t);
// The HAL's time-base initialisation: PSC, ARR, ARPE from the handle, an
// update event (counter and prescaler to 0); the board hook only on the
// handle's first initialisation and only when asked for.
HAL_StatusTypeDef timerBaseInit(TIM_HandleTypeDef* htim, bool withMsp);

}  // namespace halhost
