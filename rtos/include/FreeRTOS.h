// Kernel base types and the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FreeRTOSConfig.h"

typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;
typedef uint32_t StackType_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define portMAX_DELAY ((TickType_t)0xffffffffu)
#define portTICK_PERIOD_MS (1000u / configTICK_RATE_HZ)

// Storage for a statically allocated task control block: the size and
// alignment of the control block on the chip (the kernel heap charges this
// much for each task on both targets).
struct alignas(8) StaticTask_t {
    uint32_t reserved[23];
};

struct tskTaskControlBlock;
typedef tskTaskControlBlock* TaskHandle_t;

// Kernel heap: first fit over configTOTAL_HEAP_SIZE bytes, 8-byte aligned,
// free neighbours coalesced.  Returns nullptr when no block fits.
void* pvPortMalloc(size_t size);
void vPortFree(void* block);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Critical sections mask the interrupts that may call the kernel
// (priority 5 and numerically above).
void vPortEnterCritical(void);
void vPortExitCritical(void);
#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()

// Request a context switch on return from the interrupt in progress.
void vPortYieldFromISR(void);
#define portYIELD_FROM_ISR(x) \
    do {                      \
        if ((x) != pdFALSE) { \
            vPortYieldFromISR(); \
        }                     \
    } while (0)
#define portEND_SWITCHING_ISR(x) portYIELD_FROM_ISR(x)

// Kernel exception handlers (see FreeRTOSConfig.h) and the tick.
extern "C" void SVC_Handler(void);
extern "C" void PendSV_Handler(void);
void xPortSysTickHandler(void);
