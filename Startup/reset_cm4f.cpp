// Reset entry of the Cortex-M4F (chip build only).
//
// The core has loaded the stack pointer from word 0 of the vector table.
// Before any code that may use the floating-point unit (the compiler emits
// FP instructions in any function with a hard-float ABI, the C library and
// the constructors included) the unit is switched on; the copy and clear
// loops are written here in assembly, so that they use none.  Then
// SystemInit, the static constructors and main.  main never returns; if it
// did, the core stops and the watchdog restarts the chip.
#include <cstdint>

#include "core_cm4.h"

extern "C" {
void Reset_Handler(void);
void __libc_init_array(void);
}
void SystemInit(void);  // platform/system_stm32f4xx.cpp, or the board's
int main(void);

// The C library runs _init between the constructor tables; nothing of ours
// lives there.
extern "C" void _init(void) {}
extern "C" void _fini(void) {}

// Named only from the reset handler's assembly: `used` keeps it.
extern "C" __attribute__((used)) void startupRun(void) {
    SystemInit();
    __libc_init_array();
    main();
    coreStop();
}

extern "C" __attribute__((naked, noreturn)) void Reset_Handler(void) {
    __asm volatile(
        // Full access to coprocessors 10 and 11 (the FPU): CPACR |= 0xF << 20.
        "  ldr r0, =0xE000ED88\n"
        "  ldr r1, [r0]\n"
        "  orr r1, r1, #0x00F00000\n"
        "  str r1, [r0]\n"
        "  dsb\n"
        "  isb\n"
        // .data from its load address in flash.
        "  ldr r0, =_sdata\n"
        "  ldr r1, =_edata\n"
        "  ldr r2, =_sidata\n"
        "1:\n"
        "  cmp r0, r1\n"
        "  bhs 2f\n"
        "  ldr r3, [r2], #4\n"
        "  str r3, [r0], #4\n"
        "  b 1b\n"
        "2:\n"
        // .bss cleared.
        "  ldr r0, =_sbss\n"
        "  ldr r1, =_ebss\n"
        "  mov r3, #0\n"
        "3:\n"
        "  cmp r0, r1\n"
        "  bhs 4f\n"
        "  str r3, [r0], #4\n"
        "  b 3b\n"
        "4:\n"
        "  bl startupRun\n"
        "5:\n"
        "  b 5b\n"
        ".ltorg\n");
}
