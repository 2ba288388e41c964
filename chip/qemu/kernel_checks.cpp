// The kernel, its Cortex-M4F port and the start-up code on an emulated
// Cortex-M4F.  A runner task at the top priority runs each check in turn;
// each check creates the tasks it needs (tasks are never deleted, so each
// check's tasks end by waiting for ever).  Every check prints "PASS name"
// or "FAIL name: why"; the stack overflow check comes last, since it stops
// the core, and the board then ends the run with the overall status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "board.h"
#include "chip/golden/golden_table.h"
#include "text/printf-stdarg.h"
#include "cmsis_os.h"
#include "core_cm4.h"
#include "scheduler.h"
#include "task.h"

namespace {

int failures;
char line[160];

void check(bool ok, const char* name, const char* why) {
    if (ok) {
        std::snprintf(line, sizeof line, "PASS %s\n", name);
    } else {
        ++failures;
        std::snprintf(line, sizeof line, "FAIL %s: %s\n", name, why);
    }
    board::write(line);
}

void sleepForever() {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    }
}

TaskHandle_t spawn(const char* name, os_pthread fn, osPriority prio, uint32_t words, void* arg = nullptr) {
    const osThreadDef_t def = {name, fn, prio, 0, words, nullptr, nullptr};
    return osThreadCreate(&def, arg);
}

// ---------------------------------------------------------------- delays

void checkDelays() {
    osDelay(1);  // start on a tick
    const uint32_t t0 = osKernelSysTick();
    osDelay(5);
    const uint32_t t1 = osKernelSysTick();
    uint32_t prev = t1;
    bool periodic = true;
    for (int i = 0; i < 4; ++i) {
        osDelayUntil(&prev, 3);
        periodic = periodic && osKernelSysTick() == prev;
    }
    check(t1 - t0 == 5 && prev == t1 + 12 && periodic, "delay lands on its exact tick",
          "woke at another tick than asked");
}

// ---------------------------------------------------------------- interrupt wake-up

volatile uint32_t lowSpin;
volatile uint32_t spinAtInterrupt;
volatile uint32_t spinWhenHighRan;
volatile bool lowRunning;
volatile bool highRan;
TaskHandle_t highTask;

void wakeHigh() {
    spinAtInterrupt = lowSpin;
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(highTask, &woken);
    portYIELD_FROM_ISR(woken);
}

void highEntry(const void*) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    spinWhenHighRan = lowSpin;
    highRan = true;
    sleepForever();
}

void lowEntry(const void*) {
    lowRunning = true;
    while (!highRan) {
        lowSpin = lowSpin + 1;
    }
    sleepForever();
}

void checkInterruptWake() {
    highTask = spawn("high", highEntry, osPriorityHigh, 256);
    spawn("low", lowEntry, osPriorityLow, 256);
    board::timerHandler = &wakeHigh;
    board::timerFireIn(20000);  // some 0.8 ms from now, while "low" spins
    const uint32_t start = osKernelSysTick();
    while (!highRan && osKernelSysTick() - start < 50) {
        osDelay(1);
    }
    board::timerHandler = nullptr;
    check(highRan && lowRunning && spinWhenHighRan == spinAtInterrupt && spinAtInterrupt != 0,
          "task woken from an interrupt runs before the interrupted one resumes",
          highRan ? "the interrupted task ran on first" : "the woken task never ran");
}

// ---------------------------------------------------------------- critical sections

volatile uint32_t aboveRan;
volatile uint32_t atLimitRan;

void checkCriticalMask() {
    board::irqHandler[20] = [] { aboveRan = aboveRan + 1; };
    board::irqHandler[21] = [] { atLimitRan = atLimitRan + 1; };
    taskENTER_CRITICAL();
    board::raiseIrq(20, 4);  // above the kernel's limit: never masked
    board::raiseIrq(21, 5);  // may call the kernel: waits for the exit
    const bool aboveInside = aboveRan == 1;
    const bool limitHeld = atLimitRan == 0;
    taskEXIT_CRITICAL();
    __asm volatile("dsb\n isb" : : : "memory");
    check(aboveInside && limitHeld && atLimitRan == 1,
          "critical sections mask priority 5 and below only, until they end",
          aboveInside ? "an interrupt at priority 5 ran inside, or not after" : "priority 4 was masked");
}

// ---------------------------------------------------------------- FPU and time slicing

struct FpuWork {
    uint32_t seed;
    volatile uint32_t rounds;
    volatile uint32_t errors;
};
FpuWork fpuWork[2];
volatile bool fpuStop;

// Loads s0-s31 with values of this task and round, keeps computing with
// them (each add undone by a subtract, exact for these values) while the
// core is switched away at ticks, and stores them back.
bool fpuRound(uint32_t seed, uint32_t round) {
    float in[32];
    float out[32];
    for (int i = 0; i < 32; ++i) {
        in[i] = static_cast<float>(seed * 1000u + round * 37u + static_cast<uint32_t>(i));
    }
    __asm volatile(
        "  vldmia %[in], {s0-s31}\n"
        "  mov r2, %[loops]\n"
        "1:\n"
        "  vadd.f32 s31, s31, s30\n"
        "  vadd.f32 s0, s0, s1\n"
        "  vadd.f32 s16, s16, s17\n"
        "  vsub.f32 s31, s31, s30\n"
        "  vsub.f32 s0, s0, s1\n"
        "  vsub.f32 s16, s16, s17\n"
        "  subs r2, r2, #1\n"
        "  bne 1b\n"
        "  vstmia %[out], {s0-s31}\n"
        :
        : [in] "r"(in), [out] "r"(out), [loops] "r"(20000u)
        : "r2", "memory", "cc", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11",
          "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19", "s20", "s21", "s22", "s23", "s24", "s25",
          "s26", "s27", "s28", "s29", "s30", "s31");
    return std::memcmp(in, out, sizeof in) == 0;
}

void fpuEntry(const void* arg) {
    FpuWork* w = static_cast<FpuWork*>(const_cast<void*>(arg));
    while (!fpuStop) {
        if (!fpuRound(w->seed, w->rounds)) {
            w->errors = w->errors + 1;
        }
        w->rounds = w->rounds + 1;
    }
    sleepForever();
}

void checkFpuAndSlicing() {
    fpuWork[0].seed = 1;
    fpuWork[1].seed = 2;
    TaskHandle_t a = spawn("fpu-a", fpuEntry, osPriorityNormal, 256, &fpuWork[0]);
    TaskHandle_t b = spawn("fpu-b", fpuEntry, osPriorityNormal, 256, &fpuWork[1]);
    const uint32_t window = 40;
    osDelay(window);
    fpuStop = true;
    osDelay(5);
    // The kernel counts each task's turns on the core.
    const uint64_t runsA = a->runs;
    const uint64_t runsB = b->runs;
    check(fpuWork[0].errors == 0 && fpuWork[1].errors == 0 && fpuWork[0].rounds > 2 && fpuWork[1].rounds > 2,
          "floating-point registers of two tasks survive every switch",
          "a task's s0-s31 changed across a switch");
    check(runsA >= window / 4 && runsB >= window / 4, "two busy tasks of equal priority share the core at ticks",
          "one task kept the core");
}

// ---------------------------------------------------------------- notifications

volatile uint32_t taken[4];
volatile uint32_t timeoutTicks;
TaskHandle_t notifyTask;

void notifyEntry(const void*) {
    taken[0] = ulTaskNotifyTake(pdFALSE, 10);  // 3 given: returns 3, keeps 2
    taken[1] = ulTaskNotifyTake(pdFALSE, 10);
    taken[2] = ulTaskNotifyTake(pdTRUE, 10);   // 1 left: returns 1, clears
    const uint32_t t0 = osKernelSysTick();
    taken[3] = ulTaskNotifyTake(pdTRUE, 7);    // nothing: times out
    timeoutTicks = osKernelSysTick() - t0;
    sleepForever();
}

void checkNotifications() {
    notifyTask = spawn("notify", notifyEntry, osPriorityNormal, 256);
    xTaskNotifyGive(notifyTask);
    xTaskNotifyGive(notifyTask);
    xTaskNotifyGive(notifyTask);
    osDelay(20);
    check(taken[0] == 3 && taken[1] == 2 && taken[2] == 1 && taken[3] == 0 && timeoutTicks == 7,
          "notification with a count and with a timeout", "wrong count or timeout");
}

// ---------------------------------------------------------------- mail

struct Letter {
    uint32_t number;
};
osMailQDef(letters, 3, Letter);
osMailQId letterQ;
volatile uint32_t received[3];
volatile uint32_t receivedCount;
volatile osStatus lastGetStatus;
volatile uint32_t lastGetTicks;

void mailEntry(const void*) {
    for (int i = 0; i < 3; ++i) {
        osEvent ev = osMailGet(letterQ, osWaitForever);
        if (ev.status == osEventMail) {
            received[receivedCount] = static_cast<Letter*>(ev.value.p)->number;
            receivedCount = receivedCount + 1;
            osMailFree(letterQ, ev.value.p);
        }
    }
    const uint32_t t0 = osKernelSysTick();
    lastGetStatus = osMailGet(letterQ, 4).status;
    lastGetTicks = osKernelSysTick() - t0;
    sleepForever();
}

void checkMail() {
    letterQ = osMailCreate(osMailQ(letters), nullptr);
    Letter* l[4];
    for (int i = 0; i < 4; ++i) {
        l[i] = static_cast<Letter*>(osMailAlloc(letterQ, 0));
    }
    const bool exhausted = l[0] && l[1] && l[2] && l[3] == nullptr;
    const osStatus emptyGet = osMailGet(letterQ, 0).status;
    for (int i = 0; i < 3; ++i) {
        if (l[i] != nullptr) {
            l[i]->number = 100u + static_cast<uint32_t>(i);
            osMailPut(letterQ, l[i]);
        }
    }
    spawn("mail", mailEntry, osPriorityAboveNormal, 256);
    osDelay(10);
    check(exhausted && emptyGet == osOK, "mail pool exhaustion", "a fourth block from a pool of three");
    check(receivedCount == 3 && received[0] == 100 && received[1] == 101 && received[2] == 102,
          "mail arrives in order", "letters lost or out of order");
    check(lastGetStatus == osEventTimeout && lastGetTicks == 4, "mail wait times out", "no timeout after 4 ticks");
}

// ---------------------------------------------------------------- heap

void checkHeap() {
    const size_t free0 = xPortGetFreeHeapSize();
    uint8_t* a = static_cast<uint8_t*>(pvPortMalloc(100));
    uint8_t* b = static_cast<uint8_t*>(pvPortMalloc(100));
    uint8_t* c = static_cast<uint8_t*>(pvPortMalloc(100));
    uint8_t* d = static_cast<uint8_t*>(pvPortMalloc(100));
    vPortFree(b);
    uint8_t* e = static_cast<uint8_t*>(pvPortMalloc(40));  // first fit: b's place
    vPortFree(e);
    vPortFree(c);
    uint8_t* f = static_cast<uint8_t*>(pvPortMalloc(200));  // b and c merged
    const bool aligned = (reinterpret_cast<uintptr_t>(a) & 7u) == 0 && (reinterpret_cast<uintptr_t>(f) & 7u) == 0;
    vPortFree(f);
    vPortFree(a);
    vPortFree(d);
    const bool back = xPortGetFreeHeapSize() == free0;
    void* huge = pvPortMalloc(configTOTAL_HEAP_SIZE);
    check(e == b && f == b && aligned, "heap first fit and coalescing", "a block did not go where it fits first");
    check(back && huge == nullptr, "heap gives every byte back, refuses what cannot fit", "free size not restored");
}

// ---------------------------------------------------------------- a task that returns

volatile bool returnerRan;
void returnerEntry(const void*) { returnerRan = true; }

void checkTaskReturn() {
    board::clearDiagnostic();
    TaskHandle_t t = spawn("returner", returnerEntry, osPriorityNormal, 128);
    osDelay(3);
    check(returnerRan && std::strstr(board::lastDiagnostic(), "task \"returner\" returned") != nullptr &&
              t->state == tskTaskControlBlock::State::Parked,
          "a task that returns is parked with its diagnostic", "no diagnostic or not parked");
}

// ---------------------------------------------------------------- the console's stream output

// The console's low-level write: the bytes are kept for the checks, one
// byte at a time under a critical section (the console's lock on the
// chip), and each byte then takes a while, as one on the UART does, so
// that the time slicer switches writers in the middle of their texts.
char consoleBytes[8192];
volatile uint32_t consoleLength;
volatile uint32_t consoleWrites;
volatile uint32_t consoleByteLoops;  // busy loops per byte

}  // namespace

extern "C" int _write(int file, char* ptr, int len) {
    (void)file;
    for (int i = 0; i < len; ++i) {
        taskENTER_CRITICAL();
        if (consoleLength < sizeof consoleBytes) {
            consoleBytes[consoleLength] = ptr[i];
            consoleLength = consoleLength + 1;
        }
        taskEXIT_CRITICAL();
        for (volatile uint32_t n = 0; n < consoleByteLoops; n = n + 1) {
        }
    }
    taskENTER_CRITICAL();
    consoleWrites = consoleWrites + 1;
    taskEXIT_CRITICAL();
    return len;
}

int takeConsoleBytes(char* bytes, int size, int* writes) {
    const int n = static_cast<int>(consoleLength);
    if (bytes != nullptr && size > 0) {
        std::memcpy(bytes, consoleBytes, static_cast<size_t>(n < size ? n : size));
    }
    if (writes != nullptr) {
        *writes = static_cast<int>(consoleWrites);
    }
    consoleLength = 0;
    consoleWrites = 0;
    return n;
}

namespace {

// Two writers of equal priority, time-sliced, as the log line (printf,
// putchar) and the receiver's replies (puts) are.  Their characters may
// interleave, nothing else: each writer's own bytes, taken out of the
// whole, must be its text, complete and in order.  Their stacks are the
// smallest a firmware task has.
constexpr int kWriterLines = 12;
constexpr uint32_t kWriterWords = 128;
volatile uint32_t writersDone;

void logWriter(const void*) {
    for (int i = 0; i < kWriterLines; ++i) {
        printf("%d/%d/%d %02d:%02d:%02d, %3d.%02d, ", 2021, 3, 4 + i, 5, 6, 7, -23, 45);
        printf("%14s, %8d,%6d,", "9999999.50000", 19087975 - i, -24288);
        putchar('\n');
    }
    writersDone = writersDone + 1;
    sleepForever();
}

void replyWriter(const void*) {
    for (int i = 0; i < kWriterLines; ++i) {
        puts("$PCAS*XY;QZ#PCAS*QX");  // no character of the log's lines
    }
    writersDone = writersDone + 1;
    sleepForever();
}

// Words at a stack's low end that still hold the kernel's fill pattern.
uint32_t untouchedWords(const tskTaskControlBlock* t, uint32_t words) {
    uint32_t n = 0;
    while (n < words && t->context.stackBase[n] == 0xA5A5A5A5u) {
        ++n;
    }
    return n;
}

void checkConsoleWriters() {
    // What each writer sends alone.
    char expectLog[kWriterLines * 80];
    char expectReply[kWriterLines * 32];
    int logLength = 0;
    int replyLength = 0;
    for (int i = 0; i < kWriterLines; ++i) {
        logLength += std::snprintf(expectLog + logLength, sizeof expectLog - logLength,
                                   "%d/%d/%d %02d:%02d:%02d, %3d.%02d, %14s, %8d,%6d,\n", 2021, 3, 4 + i, 5, 6,
                                   7, -23, 45, "9999999.50000", 19087975 - i, -24288);
        replyLength += std::snprintf(expectReply + replyLength, sizeof expectReply - replyLength, "%s\n",
                                     "$PCAS*XY;QZ#PCAS*QX");
    }

    takeConsoleBytes(nullptr, 0, nullptr);
    consoleByteLoops = 3000;
    TaskHandle_t a = spawn("log", logWriter, osPriorityNormal, kWriterWords);
    TaskHandle_t b = spawn("reply", replyWriter, osPriorityNormal, kWriterWords);
    const uint32_t start = osKernelSysTick();
    while (writersDone < 2 && osKernelSysTick() - start < 2000) {
        osDelay(1);
    }
    consoleByteLoops = 0;

    // Each byte must be the next one of one writer's text.  The texts share
    // no character but the line feed, and where both expect a line feed it
    // does not matter whose it is taken to be.
    int nLog = 0;
    int nReply = 0;
    int switches = 0;
    bool lastWasLog = true;
    bool other = false;
    const int total = static_cast<int>(consoleLength);
    for (int i = 0; i < total && !other; ++i) {
        const char c = consoleBytes[i];
        if (nLog < logLength && c == expectLog[nLog]) {
            ++nLog;
            switches += lastWasLog ? 0 : 1;
            lastWasLog = true;
        } else if (nReply < replyLength && c == expectReply[nReply]) {
            ++nReply;
            switches += lastWasLog ? 1 : 0;
            lastWasLog = false;
        } else {
            other = true;
        }
    }
    const uint32_t usedLog = (kWriterWords - untouchedWords(a, kWriterWords)) * 4;
    const uint32_t usedReply = (kWriterWords - untouchedWords(b, kWriterWords)) * 4;
    std::snprintf(line, sizeof line,
                  "INFO console writers: %d bytes, %d switches between them; stack used %u and %u of %u bytes\n",
                  total, switches, static_cast<unsigned>(usedLog), static_cast<unsigned>(usedReply),
                  static_cast<unsigned>(kWriterWords * 4));
    board::write(line);
    check(writersDone == 2 && !other && nLog == logLength && nReply == replyLength && total == logLength + replyLength,
          "two time-sliced console writers interleave their characters and nothing else",
          "a byte lost, added or out of order");
    check(switches >= 4, "the console writers were switched in the middle of their texts",
          "no switch between the writers: the check above proves nothing");
}

// ---------------------------------------------------------------- formatting, the loop's arithmetic

void checkGoldenTable() {
    goldenTable([](const char* text) {
        board::write("golden: ");
        board::write(text);
        board::write("\n");
    });
    board::write("PASS golden table written (compared with the host's by the test script)\n");
}

// ---------------------------------------------------------------- busy waits

void checkSpin() {
    // The emulator's cycle counter and trace unit read 0: a busy wait must
    // still end, and the trace port, disabled, takes nothing and never
    // blocks.
    const uint32_t t0 = osKernelSysTick();
    coreSpinCycles(100000);
    check(osKernelSysTick() - t0 < 100, "busy wait ends without a running cycle counter", "hung");
    for (int i = 0; i < 100; ++i) {
        ITM_SendChar('x');
    }
    tiny_printf("nobody listens %d", 1);
    board::write("PASS trace port disabled: nothing waits\n");
}

// ---------------------------------------------------------------- the C library's heap hook

extern "C" void* _sbrk(ptrdiff_t incr);
extern "C" char end;  // first free byte after the static data (linker script)
void* sbrkFromMain;

void checkSbrk() {
    // Main's stack sits at the top of RAM, above the free RAM: granted from
    // `end`.  A task's stack lies in the kernel heap, below it: refused.
    void* fromTask = _sbrk(64);
    check(sbrkFromMain == &end && fromTask == reinterpret_cast<void*>(-1),
          "the C library's heap grows from the end of the static data, never from a task",
          sbrkFromMain == &end ? "a task was given memory" : "main's request did not start at the end of the data");
}

// ---------------------------------------------------------------- stack overflow (last)

void overflowEntry(const void*) {
    volatile uint8_t big[1024];  // far more than its 128 words
    for (unsigned i = 0; i < sizeof big; ++i) {
        big[i] = static_cast<uint8_t>(i);
    }
    osDelay(1);  // switch: the check looks at the stack
    sleepForever();
}

void onStop(const char* why) {
    const bool caught = std::strcmp(why, "stack overflow") == 0 &&
                        std::strstr(board::lastDiagnostic(), "stack overflow in task \"overflow\"") != nullptr;
    check(caught, "a stack overflow is caught at the switch", "the core stopped for another reason");
    board::write(failures == 0 ? "ALL PASSED\n" : "SOME FAILED\n");
    board::exit(failures == 0 ? 0 : 1);
}

void runner(const void*) {
    checkHeap();
    checkDelays();
    checkInterruptWake();
    checkCriticalMask();
    checkFpuAndSlicing();
    checkNotifications();
    checkMail();
    checkTaskReturn();
    checkSpin();
    checkSbrk();
    checkConsoleWriters();
    checkGoldenTable();
    board::onCoreStop = &onStop;
    spawn("overflow", overflowEntry, osPriorityRealtime, 128);
    osDelay(50);
    check(false, "a stack overflow is caught at the switch", "the overflow went unnoticed");
    board::exit(1);
}

}  // namespace

int main(void) {
    board::write("kernel checks on the emulated Cortex-M4F\n");
    sbrkFromMain = _sbrk(64);
    spawn("runner", runner, osPriorityRealtime, 2048);
    osKernelStart();
    board::write("FAIL osKernelStart returned\n");
    board::exit(1);
}
