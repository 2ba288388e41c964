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

// Timer 0 (IRQ 8): one interrupt `coreTicks` board clock cycles from now.
void timerFireIn(uint32_t coreTicks);
extern void (*timerHandler)(void);

// Kernel diagnostics as the port wrote them, last one kept.
const char* lastDiagnostic();
void clearDiagnostic();
// What happens when the port stops the core.
extern void (*onCoreStop)(const char* why);

}  // namespace board
