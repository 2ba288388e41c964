// The kernel's task interface (tick, delays, notifications, yield) over the
// scheduler.
#include "FreeRTOS.h"
#include "scheduler.h"
#include "task.h"

// Passes each task call on to the one scheduler that rtos::scheduler() returns. The interrupt form
// of give hands the woken flag back to its caller, while the task form acts on it by yielding
// itself.
void vTaskNotifyGiveFromISR(TaskHandle_t task, BaseType_t* woken) { rtos::scheduler().notifyGive(task, woken); }

BaseType_t xTaskNotifyGive(TaskHandle_t task) {
    // Starts false, so the yield below happens only if notifyGive sets it.
    BaseType_t woken = pdFALSE;
    rtos::scheduler().notifyGive(task, &woken);
    if (woken) {
        rtos::scheduler().yield();
    }
    return pdPASS;
}

uint32_t ulTaskNotifyTake(BaseType_t clearCountOnExit, TickType_t ticksToWait) {
    // Comparing with pdFALSE makes any nonzero argument count as true, 2 as well as 1.
    return rtos::scheduler().notifyTake(clearCountOnExit != pdFALSE, ticksToWait);
}

// Reads 0 until the scheduler has started.
TickType_t xTaskGetTickCount(void) { return rtos::scheduler().tickCount(); }
TickType_t xTaskGetTickCountFromISR(void) { return rtos::scheduler().tickCount(); }
void vTaskDelay(TickType_t ticks) { rtos::scheduler().delayTicks(ticks); }
void taskYIELD(void) { rtos::scheduler().yield(); }

// The application normally supplies these; the defaults serve tests.
__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                         uint32_t* words) {
    // Static because the pointers are used after the return: the Cortex-M4F port builds the idle
    // task's control block and first frame here.
    static StaticTask_t idleTcb;
    static StackType_t idleStack[configMINIMAL_STACK_SIZE];
    *tcb = &idleTcb;
    *stack = idleStack;
    *words = configMINIMAL_STACK_SIZE;
}
__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                          uint32_t* words) {
    static StaticTask_t timerTcb;
    static StackType_t timerStack[configTIMER_TASK_STACK_DEPTH];
    *tcb = &timerTcb;
    *stack = timerStack;
    *words = configTIMER_TASK_STACK_DEPTH;
}
