// Kernel settings the firmware relies on.
#pragma once

#define configTICK_RATE_HZ 1000u
#define configMAX_PRIORITIES 7
#define configTOTAL_HEAP_SIZE 32000u
#define configMINIMAL_STACK_SIZE 128u
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 10
#define configTIMER_TASK_STACK_DEPTH 256u
#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configPRIO_BITS 4
#define configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY 5
#define configLIBRARY_LOWEST_INTERRUPT_PRIORITY 15

// The kernel's own exception handlers sit in the vector table under the
// core's names.
#define vPortSVCHandler SVC_Handler
#define xPortPendSVHandler PendSV_Handler
