// The test image's board: MPS2 AN386 memory map, semihosting, timer 0.
#include "board.h"

#include <cstring>

#include "core_cm4.h"

// The board clock: SysTick and the APB timers run at 25 MHz.
uint32_t SystemCoreClock = 25000000u;

void SystemInit(void) {
    *reinterpret_cast<volatile uint32_t*>(0xE000ED08u) = 0;  // vector table at 0
}

namespace board {

namespace {

inline volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

constexpr uintptr_t kTimer0 = 0x40000000u;  // CMSDK APB timer 0
constexpr uint32_t kTimerIrq = 8;

uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

char diagnosticText[160];

void timer0Interrupt(void) {
    reg(kTimer0 + 0x00) = 0;  // one shot: stop
    reg(kTimer0 + 0x0C) = 1;  // clear the interrupt
    if (timerHandler != nullptr) {
        timerHandler();
    }
}

}  // namespace

void (*timerHandler)(void) = nullptr;
void (*irqHandler[32])(void) = {};
void (*onCoreStop)(const char* why) = nullptr;

void write(const char* text) { semihost(0x04, text); }  // SYS_WRITE0

void exit(int status) {
    // SYS_EXIT_EXTENDED: {ADP_Stopped_ApplicationExit, status}, built at run time.
    volatile uint32_t block[2];
    block[0] = 0x20026u;
    block[1] = static_cast<uint32_t>(status);
    semihost(0x20, const_cast<uint32_t*>(block));
    for (;;) {
    }
}

void timerFireIn(uint32_t ticks) {
    reg(kTimer0 + 0x00) = 0;        // CTRL: stopped
    reg(kTimer0 + 0x0C) = 1;        // INTCLEAR
    reg(kTimer0 + 0x04) = ticks;    // VALUE
    reg(kTimer0 + 0x08) = ticks;    // RELOAD
    *reinterpret_cast<volatile uint8_t*>(0xE000E400u + kTimerIrq) = 5u << 4;  // may call the kernel
    irqHandler[kTimerIrq] = &timer0Interrupt;
    reg(0xE000E100u) = 1u << kTimerIrq;  // NVIC ISER0
    reg(kTimer0 + 0x00) = 1u | 8u;  // enable, interrupt enable
}

const char* lastDiagnostic() { return diagnosticText; }
void clearDiagnostic() { diagnosticText[0] = '\0'; }


void raiseIrq(uint32_t irq, uint32_t priority) {
    *reinterpret_cast<volatile uint8_t*>(0xE000E400u + irq) = static_cast<uint8_t>(priority << 4);
    reg(0xE000E100u) = 1u << irq;  // ISER0
    reg(0xE000E200u) = 1u << irq;  // ISPR0
    __asm volatile("dsb\n isb" : : : "memory");
}

}  // namespace board

// The kernel port's diagnostics: kept for the checks and shown.
extern "C" void portTraceText(const char* text) {
    std::strncpy(board::diagnosticText, text, sizeof board::diagnosticText - 1);
    board::write("diagnostic: ");
    board::write(text);
    board::write("\n");
}

extern "C" void portStopCore(const char* why) {
    if (board::onCoreStop != nullptr) {
        board::onCoreStop(why);
    }
    board::write("core stopped: ");
    board::write(why);
    board::write("\n");
    board::exit(2);
}
