// The generic RTOS interface the firmware is written against (threads,
// delays, kernel tick, mail queues), implemented over the kernel.
#pragma once

#include <cstdint>

#include "FreeRTOS.h"
#include "task.h"

enum osPriority : int8_t {
    osPriorityIdle = -3,
    osPriorityLow = -2,
    osPriorityBelowNormal = -1,
    osPriorityNormal = 0,
    osPriorityAboveNormal = +1,
    osPriorityHigh = +2,
    osPriorityRealtime = +3,
    osPriorityError = 0x7f,
};

enum osStatus : int32_t {
    osOK = 0,
    osEventSignal = 0x08,
    osEventMessage = 0x10,
    osEventMail = 0x20,
    osEventTimeout = 0x40,
    osErrorParameter = 0x80,
    osErrorResource = 0x81,
    osErrorTimeoutResource = 0xC1,
    osErrorISR = 0x82,
    osErrorISRRecursive = 0x83,
    osErrorPriority = 0x84,
    osErrorNoMemory = 0x85,
    osErrorValue = 0x86,
    osErrorOS = 0xFF,
};

#define osWaitForever 0xFFFFFFFFu

typedef void (*os_pthread)(void const* argument);
typedef TaskHandle_t osThreadId;

struct osThreadDef_t {
    const char* name;
    os_pthread pthread;
    osPriority tpriority;
    uint32_t instances;
    uint32_t stacksize;  // in 32-bit words
    uint32_t* buffer;      // static stack, or nullptr: from the kernel heap
    StaticTask_t* controlblock;  // static control block, or nullptr
};

#define osThreadDef(name, thread, priority, instances, stacksz) \
    const osThreadDef_t os_thread_def_##name = {#name, (thread), (priority), (instances), (stacksz), nullptr, nullptr}
#define osThread(name) (&os_thread_def_##name)

osThreadId osThreadCreate(const osThreadDef_t* thread_def, void* argument);
osThreadId osThreadGetId(void);

// Starts the scheduler; does not return to the caller.
osStatus osKernelStart(void);
int32_t osKernelRunning(void);
uint32_t osKernelSysTick(void);
#define osKernelSysTickFrequency configTICK_RATE_HZ

// A delay of 0 is raised to 1 tick.
osStatus osDelay(uint32_t millisec);
// Sleeps until *previousWakeTime + millisec, then advances *previousWakeTime.
osStatus osDelayUntil(uint32_t* previousWakeTime, uint32_t millisec);

struct os_mailQ_cb;
typedef os_mailQ_cb* osMailQId;

struct osMailQDef_t {
    uint32_t queue_sz;
    uint32_t item_sz;
    os_mailQ_cb** cb;
};

#define osMailQDef(name, queue_sz, type)   \
    static os_mailQ_cb* os_mailQ_cb_##name; \
    const osMailQDef_t os_mailQ_def_##name = {(queue_sz), sizeof(type), (&os_mailQ_cb_##name)}
#define osMailQ(name) (&os_mailQ_def_##name)

struct osEvent {
    osStatus status;
    union {
        uint32_t v;
        void* p;
        int32_t signals;
    } value;
    union {
        osMailQId mail_id;
        void* message_id;
    } def;
};

// Pool and queue come from the kernel heap; nullptr when it is exhausted.
osMailQId osMailCreate(const osMailQDef_t* queue_def, osThreadId thread_id);
// Never waits here: returns nullptr at once when the pool is exhausted.
void* osMailAlloc(osMailQId queue_id, uint32_t millisec);
void* osMailCAlloc(osMailQId queue_id, uint32_t millisec);
osStatus osMailPut(osMailQId queue_id, void* mail);
osEvent osMailGet(osMailQId queue_id, uint32_t millisec);
osStatus osMailFree(osMailQId queue_id, void* mail);

// The tick handler that SysTick_Handler calls.
void osSystickHandler(void);
