// The kernel's port to the Cortex-M4F.
//
// - SysTick interrupts at configTICK_RATE_HZ from the core clock.
// - PendSV switches tasks: the hardware has stacked r0-r3, r12, lr, pc,
//   xPSR (and, lazily, s0-s15 and FPSCR); the handler saves r4-r11 and the
//   task's EXC_RETURN, and s16-s31 too when the task has used the FPU
//   (bit 4 of EXC_RETURN clear).  Lazy stacking stays on.
// - The first task is started by SVC.
// - Critical sections raise BASEPRI to the highest priority that may call
//   the kernel (configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY): interrupts
//   above it are never masked.  PendSV and SysTick run at the lowest
//   priority, so a switch happens only once every handler has finished.
// - At every switch the outgoing task's stack is checked: its saved stack
//   pointer must lie inside the stack, and the guard pattern at the stack's
//   low end must be intact.  A damaged stack stops the core with a
//   diagnostic on the trace port; the watchdog then resets the chip.
#include <cstdarg>
#include <cstddef>
#include <new>

#include "FreeRTOS.h"
#include "core_cm4.h"
#include "core_regs.h"
#include "scheduler.h"
#include "task.h"
#include "tick_setup.h"

extern uint32_t SystemCoreClock;

// The task whose context is on the core (the idle context included); the
// start-up handler reads it by name (`used`: a link-time optimised build
// would otherwise not see that reference from the assembly).
extern "C" {
__attribute__((used)) TaskHandle_t portRunningTask;
}

namespace {

using namespace cm4f;

constexpr uint32_t kGuard = 0xA5A5A5A5u;  // every word of a new stack
constexpr uint32_t kGuardWords = 4;       // checked at the low end
constexpr uint32_t kMaskedPriority = configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY << kPrioShift;
constexpr uint32_t kInitialXpsr = 0x01000000u;     // Thumb state
constexpr uint32_t kThreadPspBasic = 0xFFFFFFFDu;  // EXC_RETURN: thread mode, PSP, no FP frame

rtos::Scheduler theScheduler;

tskTaskControlBlock* idle;  // runs when no task is ready; not in the ready lists
volatile uint32_t ticks;
uint32_t criticalNesting;

void pendSwitch() {
    reg(kIcsr) = kIcsrPendSvSet;
    barrier();
}

// A task function returned.
void taskReturned() {
    rtos::scheduler().park(portRunningTask);
    kport::switchOut();
    for (;;) {
    }
}

void idleLoop(const void*) {
    for (;;) {
        __asm volatile("wfi");
    }
}

bool stackIntact(const tskTaskControlBlock* t) {
    const uint32_t* base = t->context.stackBase;
    if (t->context.sp < base + kGuardWords) {
        return false;
    }
    for (uint32_t i = 0; i < kGuardWords; ++i) {
        if (base[i] != kGuard) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Stops the core for good: the board's watchdog restarts the chip.  A
// board may supply its own (a test image reports and ends the run).
extern "C" __attribute__((weak, noreturn)) void portStopCore(const char* why) {
    (void)why;
    disableInterrupts();
    for (;;) {
    }
}

// Where the kernel's diagnostics go: the trace port (stimulus port 0),
// each message ended by a NUL as the firmware's own trace messages are.  A
// board may supply its own.
extern "C" __attribute__((weak)) void portTraceText(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        ITM_SendChar(static_cast<uint8_t>(*p));
    }
    ITM_SendChar(0);
}

// Called by PendSV with the outgoing task's stack pointer; returns the
// incoming one's.  Named only from the assembly: `used` keeps it.
extern "C" __attribute__((used)) uint32_t* portSwitchContext(uint32_t* sp) {
    portRunningTask->context.sp = sp;
    if (!stackIntact(portRunningTask)) {
        kport::diagnostic("stack overflow in task \"%s\"; the core stops", portRunningTask->name);
        portStopCore("stack overflow");
    }
    rtos::Scheduler& s = rtos::scheduler();
    TaskHandle_t next = s.pickNext();
    s.setCurrent(next);
    if (next == nullptr) {
        next = idle;
    } else {
        ++next->runs;
    }
    portRunningTask = next;
    return next->context.sp;
}

extern "C" __attribute__((naked)) void PendSV_Handler(void) {
    __asm volatile(
        "  mrs r0, psp\n"
        "  isb\n"
        "  tst lr, #0x10\n"
        "  it eq\n"
        "  vstmdbeq r0!, {s16-s31}\n"
        "  stmdb r0!, {r4-r11, lr}\n"
        "  mov r1, %0\n"
        "  msr basepri, r1\n"
        "  dsb\n"
        "  isb\n"
        "  bl portSwitchContext\n"
        "  mov r1, #0\n"
        "  msr basepri, r1\n"
        "  ldmia r0!, {r4-r11, lr}\n"
        "  tst lr, #0x10\n"
        "  it eq\n"
        "  vldmiaeq r0!, {s16-s31}\n"
        "  msr psp, r0\n"
        "  isb\n"
        "  bx lr\n"
        :
        : "i"(kMaskedPriority));
}

// The first task: its prepared frame is popped as if it had been switched
// out, and the exception return starts it on its own stack.
extern "C" __attribute__((naked)) void SVC_Handler(void) {
    __asm volatile(
        "  ldr r3, =portRunningTask\n"
        "  ldr r1, [r3]\n"
        "  ldr r0, [r1, %0]\n"
        "  ldmia r0!, {r4-r11, lr}\n"
        "  msr psp, r0\n"
        "  isb\n"
        "  mov r0, #0\n"
        "  msr basepri, r0\n"
        "  bx lr\n"
        ".ltorg\n"
        :
        : "i"(offsetof(tskTaskControlBlock, context) + offsetof(kport::TaskContext, sp)));
}

namespace kport {

bool inHandler() { return ipsr() != 0; }
bool inTaskContext() { return theScheduler.started() && ipsr() == 0; }

void switchOut() { pendSwitch(); }
void switchOnExit() { pendSwitch(); }

uint32_t tickCount() { return ticks; }

TaskHandle_t newTaskControlBlock(void* chipMemory) {
    static_assert(sizeof(tskTaskControlBlock) <= sizeof(StaticTask_t) &&
                      alignof(tskTaskControlBlock) <= alignof(StaticTask_t),
                  "the control block must fit the memory the heap charges for it");
    return new (chipMemory) tskTaskControlBlock;
}

void initTaskContext(TaskHandle_t t, StackType_t* stack, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        stack[i] = kGuard;
    }
    uint32_t* top = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(stack + words) & ~uintptr_t{7});
    uint32_t* sp = top - 17;
    // Software part, as PendSV saves it: r4-r11, then EXC_RETURN.
    for (int i = 0; i < 8; ++i) {
        sp[i] = 0;
    }
    sp[8] = kThreadPspBasic;
    // Hardware frame: r0 (the argument), r1-r3, r12, lr, pc, xPSR.
    uint32_t* frame = sp + 9;
    frame[0] = reinterpret_cast<uint32_t>(t->argument);
    frame[1] = frame[2] = frame[3] = frame[4] = 0;
    frame[5] = reinterpret_cast<uint32_t>(&taskReturned);
    frame[6] = reinterpret_cast<uint32_t>(t->entry) & ~1u;
    frame[7] = kInitialXpsr;
    t->context.sp = sp;
    t->context.stackBase = stack;
}

[[noreturn]] void startScheduler() {
    if (theScheduler.started() || inHandler()) {
        diagnostic("osKernelStart called from a task or an interrupt");
        for (;;) {
            switchOut();
        }
    }
    // Mask the kernel's interrupts until the first task runs (the SVC
    // handler lowers the mask as it starts it).
    setBasepri(kMaskedPriority);

    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t words = 0;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    idle = new (tcb) tskTaskControlBlock;
    idle->name = "IDLE";
    idle->entry = &idleLoop;
    initTaskContext(idle, stack, words);

    theScheduler.start();
    reg8(kShprPendSv) = kLowestPriority;
    reg8(kShprSysTick) = kLowestPriority;
    reg8(kShprSvc) = 0;
    reg(kFpccr) |= kFpccrAspen | kFpccrLspen;

    TaskHandle_t first = theScheduler.pickNext();
    theScheduler.setCurrent(first);
    portRunningTask = first != nullptr ? first : idle;
    if (first != nullptr) {
        ++first->runs;
    }

    kport::startTick(SystemCoreClock);

    // Main's stack is given back (the stack pointer of the vector table),
    // the floating-point context of main is dropped, and SVC starts the
    // first task.
    __asm volatile(
        "  ldr r0, =0xE000ED08\n"
        "  ldr r0, [r0]\n"
        "  ldr r0, [r0]\n"
        "  msr msp, r0\n"
        "  mov r0, #0\n"
        "  msr control, r0\n"
        "  isb\n"
        "  cpsie i\n"
        "  cpsie f\n"
        "  dsb\n"
        "  isb\n"
        "  svc 0\n"
        ".ltorg\n" ::
            : "r0", "memory");
    for (;;) {
    }
}

KernelLock::KernelLock() : saved_(basepri()) { setBasepri(kMaskedPriority); }
KernelLock::~KernelLock() { setBasepri(saved_); }

uint32_t maskKernelInterrupts() {
    const uint32_t saved = basepri();
    setBasepri(kMaskedPriority);
    return saved;
}
void restoreInterruptMask(uint32_t saved) { setBasepri(saved); }

// Formatted with a few conversions of our own (%s, %d, %u, %x, %p, with
// "l" and "ll"), into one static line: a diagnostic may come from a task
// with little stack left, and the C library's formatter needs a lot.
void diagnostic(const char* format, ...) {
    static char text[120];
    KernelLock lock;
    va_list ap;
    va_start(ap, format);
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < sizeof text) {
            text[n++] = c;
        }
    };
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        ++f;
        int longs = 0;
        while (*f == 'l') {
            ++longs;
            ++f;
        }
        uint64_t value = 0;
        unsigned base = 10;
        bool negative = false;
        switch (*f) {
            case 's':
                for (const char* p = va_arg(ap, const char*); p != nullptr && *p != '\0'; ++p) {
                    put(*p);
                }
                continue;
            case 'd': {
                const int64_t v = longs == 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
                negative = v < 0;
                value = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                break;
            }
            case 'u':
            case 'x':
                value = longs == 2 ? va_arg(ap, unsigned long long)
                        : longs == 1 ? va_arg(ap, unsigned long)
                                     : va_arg(ap, unsigned);
                base = *f == 'x' ? 16 : 10;
                break;
            case 'p':
                value = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
                base = 16;
                put('0');
                put('x');
                break;
            case '\0':
                --f;
                continue;
            default:
                put(*f);
                continue;
        }
        char digits[20];
        int d = 0;
        do {
            digits[d++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        if (negative) {
            put('-');
        }
        while (d > 0) {
            put(digits[--d]);
        }
    }
    va_end(ap);
    text[n] = '\0';
    portTraceText(text);
}

void timerDropped(uint32_t) {}

}  // namespace kport

rtos::Scheduler& rtos::scheduler() { return theScheduler; }

// ---------------------------------------------------------------- kernel hooks

void vPortYieldFromISR(void) {
    theScheduler.requestSwitch();
    pendSwitch();
}

void vPortEnterCritical(void) {
    setBasepri(kMaskedPriority);
    ++criticalNesting;
}

void vPortExitCritical(void) {
    if (criticalNesting == 0) {
        kport::diagnostic("critical section left more often than entered");
        return;
    }
    if (--criticalNesting == 0) {
        setBasepri(0);
    }
}

void xPortSysTickHandler(void) {
    kport::KernelLock lock;
    ticks = ticks + 1;
    if (theScheduler.tick()) {
        pendSwitch();
    }
}
