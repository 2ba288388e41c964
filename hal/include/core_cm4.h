// Cortex-M4 core: interrupt controller, system control block, trace unit.
// Our own stand-in declarations with the architecture's register names.
#pragma once

#include <cstddef>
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

// System control block, laid out as on the core (base 0xE000ED00).
struct SCB_Type {
    volatile uint32_t CPUID;      // 0x000
    volatile uint32_t ICSR;       // 0x004
    volatile uint32_t VTOR;       // 0x008
    volatile uint32_t AIRCR;      // 0x00C
    volatile uint32_t SCR;        // 0x010
    volatile uint32_t CCR;        // 0x014
    volatile uint8_t SHP[12];     // 0x018 system handler priorities, exceptions 4..15
    volatile uint32_t SHCSR;      // 0x024
    volatile uint32_t CFSR;       // 0x028
    volatile uint32_t HFSR;       // 0x02C
    volatile uint32_t DFSR;       // 0x030
    volatile uint32_t MMFAR;      // 0x034
    volatile uint32_t BFAR;       // 0x038
    volatile uint32_t AFSR;       // 0x03C
    volatile uint32_t PFR[2];     // 0x040 feature registers (read only)
    volatile uint32_t DFR;        // 0x048
    volatile uint32_t ADR;        // 0x04C
    volatile uint32_t MMFR[4];    // 0x050
    volatile uint32_t ISAR[5];    // 0x060
    uint32_t RESERVED0[5];        // 0x074
    volatile uint32_t CPACR;      // 0x088
};
static_assert(offsetof(SCB_Type, SHP) == 0x018);
static_assert(offsetof(SCB_Type, SHCSR) == 0x024);
static_assert(offsetof(SCB_Type, CFSR) == 0x028);
static_assert(offsetof(SCB_Type, HFSR) == 0x02C);
static_assert(offsetof(SCB_Type, MMFAR) == 0x034);
static_assert(offsetof(SCB_Type, BFAR) == 0x038);
static_assert(offsetof(SCB_Type, CPACR) == 0x088);

#if defined(__arm__)

// On the chip the blocks sit at their addresses.
#define SCB (reinterpret_cast<SCB_Type*>(0xE000ED00u))

// Instrumentation trace unit (base 0xE0000000).  A stimulus port reads
// non-zero when it can take a write; a write of 8, 16 or 32 bits sends
// that many bits to the probe.
struct ITM_Type {
    union {
        volatile uint8_t u8;
        volatile uint16_t u16;
        volatile uint32_t u32;
    } PORT[32];                   // 0x000, 4 bytes apart
    uint32_t RESERVED0[864];
    volatile uint32_t TER;        // 0xE00
    uint32_t RESERVED1[15];
    volatile uint32_t TPR;        // 0xE40
    uint32_t RESERVED2[15];
    volatile uint32_t TCR;        // 0xE80
};
#define ITM (reinterpret_cast<ITM_Type*>(0xE0000000u))

#else

extern SCB_Type hostScb;
#define SCB (&hostScb)

// Instrumentation trace unit (base 0xE0000000).  A stimulus port reads
// non-zero when it can take a byte; writing a byte to it sends the byte to
// the probe.  On the host the byte write is a call into the trace model, so
// a port is a small class rather than plain memory, one word wide as on the
// core: the word holds the port's number for the model.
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
    [[no_unique_address]] U32 u32;
};
static_assert(sizeof(ITM_StimulusPort) == 4);
struct ITM_Type {
    ITM_StimulusPort PORT[32];    // 0x000, 4 bytes apart
    uint32_t RESERVED0[864];
    volatile uint32_t TER;        // 0xE00
    uint32_t RESERVED1[15];
    volatile uint32_t TPR;        // 0xE40
    uint32_t RESERVED2[15];
    volatile uint32_t TCR;        // 0xE80
};
extern ITM_Type hostItm;
#define ITM (&hostItm)

#endif

static_assert(offsetof(ITM_Type, PORT[1]) == 0x004);
static_assert(offsetof(ITM_Type, TER) == 0xE00);
static_assert(offsetof(ITM_Type, TPR) == 0xE40);
static_assert(offsetof(ITM_Type, TCR) == 0xE80);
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
// the chip the cycle counter measures it; on the host it advances the
// core's time (interrupts and time slicing go on meanwhile).
void coreSpinCycles(uint32_t cycles);

// The core stops for good, as in the endless loop of a fault handler.  On
// the chip this never returns; on the host the core model stops running
// any code until the next reset, and the call returns so that the handler
// can unwind (nothing runs after it).
void coreStop(void);
