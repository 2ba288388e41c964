// A minimal program for the simulated chip: it brings the clock up, lights
// the LED on PC13 and runs two tasks that blink it and write to the trace
// port.  It proves the platform end to end before the firmware exists and
// is what the platform's own tests boot.

#include <cstdio>

#include "chip/bench_clock.h"
#include "chip/host_chip.h"
#include "cmsis_os.h"
#include "stm32f4xx_hal.h"

// A test writes these before a reset and reads them after it: they must
// come back with their start-up values (7, and 1 constructor run).
volatile uint32_t demoResetProbe = 7;
struct CountConstruction {
    CountConstruction();
};
volatile uint32_t demoConstructions = 0;
CountConstruction::CountConstruction() { demoConstructions = demoConstructions + 1; }
CountConstruction demoConstructed;
volatile uint32_t demoBlinks = 0;
volatile uint32_t demoTicks = 0;
volatile uint32_t demoHaltAt = 0;  // a test sets this to stop the heartbeat

namespace {

void trace(const char* s) {
    while (*s != '\0') {
        ITM_SendChar(static_cast<uint8_t>(*s++));
    }
    ITM_SendChar(0);
}

void blinkTask(const void*) {
    for (;;) {
        if (demoHaltAt != 0 && demoBlinks >= demoHaltAt) {
            __disable_irq();  // stuck: the watchdog (when there is one) resets the chip
            for (;;) {
                coreSpinCycles(1000000);
            }
        }
        HAL_GPIO_TogglePin(GPIOC, GPIO_PIN_13);
        ++demoBlinks;
        trace("blink");
        osDelay(500);
    }
}

void countTask(const void*) {
    uint32_t wake = osKernelSysTick();
    for (;;) {
        osDelayUntil(&wake, 10);
        ++demoTicks;
    }
}


osThreadDef(blink, blinkTask, osPriorityNormal, 0, 128);
osThreadDef(count, countTask, osPriorityNormal, 0, 128);

TIM_HandleTypeDef htim11;

void tim11Handler() { HAL_TIM_IRQHandler(&htim11); }

void installVectors() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + TIM1_TRG_COM_TIM11_IRQn] = &tim11Handler;
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    hostInstallVectorTable(table, kVectorCount);
}

void demoMain() {
    installVectors();
    HAL_Init();
    host::configureBenchClock();
    GPIO_InitTypeDef led{};
    led.Pin = GPIO_PIN_13;
    led.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
    HAL_GPIO_Init(GPIOC, &led);
    trace("demo up");
    osThreadCreate(osThread(blink), nullptr);
    osThreadCreate(osThread(count), nullptr);
    osKernelStart();
}

}  // namespace

// The millisecond time base on TIM11, as the firmware has it.
HAL_StatusTypeDef HAL_InitTick(uint32_t priority) {
    HAL_NVIC_SetPriority(TIM1_TRG_COM_TIM11_IRQn, priority, 0);
    HAL_NVIC_EnableIRQ(TIM1_TRG_COM_TIM11_IRQn);
    htim11.Instance = TIM11;
    htim11.Init.Prescaler = HAL_RCC_GetPCLK2Freq() / 1000000u - 1u;
    htim11.Init.Period = 999;
    htim11.State = HAL_TIM_STATE_RESET;
    if (HAL_TIM_Base_Init(&htim11) != HAL_OK) return HAL_ERROR;
    uwTickPrio = priority;
    return HAL_TIM_Base_Start_IT(&htim11);
}

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM11) HAL_IncTick();
}

extern "C" simport::ChipPort* gpsdo_chip_create(simport::HostPort* host) {
    static simport::ChipPort* chip = host::createHostChip(*host, &demoMain);
    return chip;
}
