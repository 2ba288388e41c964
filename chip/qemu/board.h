// The emulated board of the kernel test image (MPS2 AN386: a Cortex-M4F,
// with none of the STM32's peripherals): results through semihosting, one
// CMSDK timer for interrupts.
#pragma once

#include <cstdint>

namespace board {

// Text to the emulator's standard error (semihosting).
void write(const char* text);
// Ends the emulation with this exit status.
[[noreturn]] void exit(int status);

// Timer 0 (IRQ 8): one interrupt `ticks` board clock cycles from now.
void timerFireIn(uint32_t ticks);
extern void (*timerHandler)(void);

// Interrupt lines 0..31: handlers, and raising one by hand at a priority
// (0 highest .. 15) through the interrupt controller.
extern void (*irqHandler[32])(void);
void raiseIrq(uint32_t irq, uint32_t priority);

// Kernel diagnostics as the port wrote them, last one kept.
const char* lastDiagnostic();
void clearDiagnostic();
// What happens when the port stops the core.
extern void (*onCoreStop)(const char* why);

}  // namespace board
