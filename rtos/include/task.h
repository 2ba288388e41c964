// Tasks and direct task notifications.
#pragma once

#include "FreeRTOS.h"

// Give a notification from an interrupt: adds 1 to the task's count and
// wakes it if it waits.  *higherPriorityTaskWoken becomes pdTRUE when the
// woken task has a higher priority than the task that was interrupted.
void vTaskNotifyGiveFromISR(TaskHandle_t task, BaseType_t* higherPriorityTaskWoken);
// Same from task context.
BaseType_t xTaskNotifyGive(TaskHandle_t task);

// Wait at most ticksToWait ticks for the count to become non-zero; returns
// the count before it was cleared (clearOnExit) or decremented, 0 on timeout.
uint32_t ulTaskNotifyTake(BaseType_t clearCountOnExit, TickType_t ticksToWait);

TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
void vTaskDelay(TickType_t ticks);
void taskYIELD(void);

// Hooks the application supplies: memory for the idle and timer tasks.
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stackWords);
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stackWords);
