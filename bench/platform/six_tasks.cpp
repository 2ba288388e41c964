// The kernel benchmark's firmware: six tasks doing the firmware's typical
// waits (delays of 1 to 100 ms, a notification take with a timeout) and a
// 1 kHz timer interrupt, as the HAL tick is.  Linked into the benchmark
// itself and into a chip image of its own (six_tasks_image.cpp).

#include "six_tasks.h"

#include <cstdint>

#include "cmsis_os.h"
#include "stm32f4xx_hal.h"

namespace {

TIM_HandleTypeDef htim11;
volatile uint32_t work = 0;

void periodic(const void* arg) {
    const uint32_t period = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        ++work;
        osDelay(period);
    }
}
void notified(const void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, 1);
        ++work;
        osDelay(1);
    }
}
osThreadDef(t1, periodic, osPriorityNormal, 0, 128);
osThreadDef(t2, periodic, osPriorityNormal, 0, 128);
osThreadDef(t10, periodic, osPriorityNormal, 0, 128);
osThreadDef(t100, periodic, osPriorityNormal, 0, 128);
osThreadDef(t100b, periodic, osPriorityNormal, 0, 128);
osThreadDef(tn, notified, osPriorityNormal, 0, 128);

}  // namespace

void sixTaskMain() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + TIM1_TRG_COM_TIM11_IRQn] = [] { HAL_TIM_IRQHandler(&htim11); };
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    hostInstallVectorTable(table, kVectorCount);
    htim11.Instance = TIM11;
    htim11.Init.Prescaler = 15;
    htim11.Init.Period = 999;
    HAL_TIM_Base_Init(&htim11);
    HAL_NVIC_EnableIRQ(TIM1_TRG_COM_TIM11_IRQn);
    HAL_TIM_Base_Start_IT(&htim11);
    osThreadCreate(osThread(t1), reinterpret_cast<void*>(1));
    osThreadCreate(osThread(t2), reinterpret_cast<void*>(2));
    osThreadCreate(osThread(t10), reinterpret_cast<void*>(10));
    osThreadCreate(osThread(t100), reinterpret_cast<void*>(100));
    osThreadCreate(osThread(t100b), reinterpret_cast<void*>(100));
    osThreadCreate(osThread(tn), nullptr);
    osKernelStart();
}
