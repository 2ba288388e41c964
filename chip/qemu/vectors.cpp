// Vector table of the test image: the core's exceptions, the kernel's
// handlers, and the board's interrupts (timer 0 at IRQ 8, and any other
// line a check raises by hand) through one dispatcher.  A fault ends the
// run with a message instead of stopping the core, so that a broken port
// fails the test at once.
#include <cstdint>

#include "FreeRTOS.h"
#include "board.h"
#include "cmsis_os.h"

extern "C" {

extern uint32_t _estack;
void Reset_Handler(void);

void faultHandler(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    board::write(ipsr == 3 ? "FAIL: hard fault\n" : "FAIL: fault or unexpected exception\n");
    board::exit(3);
}

void SysTick_Handler(void) { osSystickHandler(); }

void boardIrq(void) {
    uint32_t ipsr;
    __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
    const uint32_t irq = (ipsr & 0x1FFu) - 16u;
    if (irq < 32 && board::irqHandler[irq] != nullptr) {
        board::irqHandler[irq]();
        return;
    }
    board::write("FAIL: interrupt without a handler\n");
    board::exit(3);
}

typedef void (*VectorHandler)(void);

__attribute__((section(".isr_vector"), used)) const VectorHandler testVectors[16 + 32] = {
    reinterpret_cast<VectorHandler>(&_estack),
    Reset_Handler,
    faultHandler,  // NMI
    faultHandler,  // HardFault
    faultHandler,  // MemManage
    faultHandler,  // BusFault
    faultHandler,  // UsageFault
    nullptr, nullptr, nullptr, nullptr,
    SVC_Handler,
    faultHandler,  // DebugMon
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    // IRQ 0..31
    boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq,
    boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq,
    boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq,
    boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq, boardIrq,
};

}  // extern "C"
