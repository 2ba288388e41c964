// Cortex-M4 core: interrupt controller, system control block, trace unit.
// Our own stand-in declarations with the architecture's register names.
#pragma once

#include <cstdint>

#include "stm32f4xx_irq.h"

// Interrupt controller (through the core model).
void NVIC_SetPriorityGrouping(uint32_t group);
void NVIC_SetPriority(IRQn_Type irq, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type irq);
void NVIC_EnableIRQ(IRQn_Type irq);
void NVIC_DisableIRQ(IRQn_Type irq);
void NVIC_SetPendingIRQ(IRQn_Type irq);
void NVIC_ClearPendingIRQ(IRQn_Type irq);
[[noreturn]] void NVIC_SystemReset(void);

// PRIMASK: masks every interrupt of configurable priority.
void __disable_irq(void);
void __enable_irq(void);
inline void __DSB(void) {}
inline void __ISB(void) {}
inline void __DMB(void) {}
inline void __NOP(void) {}

// System control block: only the fields the start-up code writes.
struct SCB_Type {
    volatile uint32_t CPUID;
    volatile uint32_t ICSR;
    volatile uint32_t VTOR;
    volatile uint32_t AIRCR;
    volatile uint32_t SCR;
    volatile uint32_t CCR;
    volatile uint8_t SHP[12];
    volatile uint32_t SHCSR;
    volatile uint32_t CPACR;
};
extern SCB_Type hostScb;
#define SCB (&hostScb)

// Instrumentation trace unit.  A stimulus port reads non-zero when it can
// take a byte; writing a byte to it sends the byte to the probe.  On the
// host the byte write is a call into the trace model, so the register is a
// small class rather than plain memory.
void hostItmWrite(uint32_t port, uint8_t byte);
struct ITM_StimulusPort {
    struct U8 {
        uint32_t port;
        void operator=(uint8_t byte) const { hostItmWrite(port, byte); }
    };
    struct U32 {
        operator uint32_t() const { return 1u; }  // the FIFO never fills here
    };
    U8 u8;
    U32 u32;
};
struct ITM_Type {
    ITM_StimulusPort PORT[32];
    volatile uint32_t TER;
    volatile uint32_t TPR;
    volatile uint32_t TCR;
};
extern ITM_Type hostItm;
#define ITM (&hostItm)
#define ITM_TCR_ITMENA_Msk 0x1u
#define ITM_TER_PORT0 0x1u

// As in the core support library: send one character to stimulus port 0
// when the trace unit and the port are enabled.
inline uint32_t ITM_SendChar(uint32_t ch) {
    if ((ITM->TCR & ITM_TCR_ITMENA_Msk) != 0u && (ITM->TER & 1u) != 0u) {
        while (ITM->PORT[0].u32 == 0u) {
        }
        ITM->PORT[0].u8 = static_cast<uint8_t>(ch);
    }
    return ch;
}

// A calibrated busy loop: the core spends `cycles` core clock cycles.  On
// the chip this is a counted loop; on the host it advances the core's time
// (interrupts and time slicing go on meanwhile).
void coreSpinCycles(uint32_t cycles);

// The core stops for good, as in the endless loop of a fault handler.  On
// the chip this never returns; on the host the core model stops running
// any code until the next reset, and the call returns so that the handler
// can unwind (nothing runs after it).
void coreStop(void);
