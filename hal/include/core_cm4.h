// Cortex-M4 core: interrupt controller, system control block, trace unit.
// Our own stand-in declarations with the architecture's register names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw_register.h"
#include "stm32f4xx_irq.h"

#define __NVIC_PRIO_BITS 4u

#if !defined(GPSDO_CHIP_REGISTERS)
namespace hwreg {
uint32_t nvicRead(const volatile uint32_t& reg, uint32_t mask);
void nvicWrite(volatile uint32_t& reg, uint32_t value);
}  // namespace hwreg
#endif

// Interrupt controller: set-enable, clear-enable, set-pending,
// clear-pending and active bits (IRQ n is bit n % 32 of word n / 32; a 1
// written acts, a 0 does nothing), one priority byte per IRQ (4 bits
// implemented, the top ones), software trigger.
struct NVIC_Type {
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) ISER[8];  // 0x000
    uint32_t RESERVED0[24];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) ICER[8];  // 0x080
    uint32_t RESERVED1[24];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) ISPR[8];  // 0x100
    uint32_t RESERVED2[24];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) ICPR[8];  // 0x180
    uint32_t RESERVED3[24];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) IABR[8];  // 0x200
    uint32_t RESERVED4[56];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) IPR[60];  // 0x300, four IRQs a word
    uint32_t RESERVED5[644];
    HW_REG(hwreg::nvicRead, hwreg::nvicWrite) STIR;     // 0xE00
};
#if defined(GPSDO_CHIP_REGISTERS)
#define NVIC ((NVIC_Type*)0xE000E100u)
#else
extern NVIC_Type hostNVIC;
#define NVIC (&hostNVIC)
#endif

#if !defined(GPSDO_CHIP_REGISTERS)
namespace hwreg {
uint32_t sysTickRead(const volatile uint32_t& reg, uint32_t mask);
void sysTickWrite(volatile uint32_t& reg, uint32_t value);
uint32_t scbRead(const volatile uint32_t& reg, uint32_t mask);
void scbWrite(volatile uint32_t& reg, uint32_t value);
}  // namespace hwreg
#endif

// System timer: a 24-bit down counter on the core clock (CLKSOURCE set)
// or on the core clock / 8.  It reloads from LOAD on the clock after it
// reaches 0; reaching 0 from 1 sets COUNTFLAG (cleared by reading CTRL)
// and, with TICKINT, pends the SysTick exception.  A write to VAL clears
// the counter and COUNTFLAG.
struct SysTick_Type {
    HW_REG(hwreg::sysTickRead, hwreg::sysTickWrite) CTRL;  // 0x00
    HW_REG(hwreg::sysTickRead, hwreg::sysTickWrite) LOAD;  // 0x04: 24-bit reload
    HW_REG(hwreg::sysTickRead, hwreg::sysTickWrite) VAL;   // 0x08
    HW_REG_ABSENT CALIB;                                   // 0x0C
};
#define SysTick_CTRL_ENABLE (1u << 0)
#define SysTick_CTRL_TICKINT (1u << 1)
#define SysTick_CTRL_CLKSOURCE (1u << 2)
#define SysTick_CTRL_COUNTFLAG (1u << 16)
#define SysTick_LOAD_RELOAD 0x00FFFFFFu
#if defined(GPSDO_CHIP_REGISTERS)
#define SysTick ((SysTick_Type*)0xE000E010u)
#else
extern SysTick_Type hostSysTick;
#define SysTick (&hostSysTick)
#endif

// PRIMASK: masks every interrupt of configurable priority.  Barriers and
// the no-operation: instructions on the chip; on the host the core model
// runs one instruction stream in order, so there is nothing to wait for.
#if defined(__arm__)
inline void __disable_irq(void) { __asm volatile("cpsid i" : : : "memory"); }
inline void __enable_irq(void) { __asm volatile("cpsie i" : : : "memory"); }
inline void __DSB(void) { __asm volatile("dsb 0xF" : : : "memory"); }
inline void __ISB(void) { __asm volatile("isb 0xF" : : : "memory"); }
inline void __DMB(void) { __asm volatile("dmb 0xF" : : : "memory"); }
inline void __NOP(void) { __asm volatile("nop"); }
#else
void __disable_irq(void);
void __enable_irq(void);
inline void __DSB(void) {}
inline void __ISB(void) {}
inline void __DMB(void) {}
inline void __NOP(void) {}
#endif

// System control block, laid out as on the core (base 0xE000ED00).  ICSR
// sets and clears the pending state of PendSV, SysTick and NMI; AIRCR
// takes a write only with VECTKEY in its top half, keeps PRIGROUP and
// starts a system reset on SYSRESETREQ.  The rest is plain storage.
struct SCB_Type {
    volatile uint32_t CPUID;      // 0x000
    HW_REG(hwreg::scbRead, hwreg::scbWrite) ICSR;   // 0x004
    volatile uint32_t VTOR;       // 0x008
    HW_REG(hwreg::scbRead, hwreg::scbWrite) AIRCR;  // 0x00C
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

#if defined(GPSDO_CHIP_REGISTERS)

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

#define SCB_ICSR_NMIPENDSET (1u << 31)
#define SCB_ICSR_PENDSVSET (1u << 28)
#define SCB_ICSR_PENDSVCLR (1u << 27)
#define SCB_ICSR_PENDSTSET (1u << 26)
#define SCB_ICSR_PENDSTCLR (1u << 25)
#define SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define SCB_AIRCR_PRIGROUP (7u << 8)
#define SCB_AIRCR_SYSRESETREQ (1u << 2)

// The interrupt controller's operations, on its registers.  Device IRQs
// (n >= 0) have their priority byte in NVIC IPR; the system exceptions
// with a configurable priority theirs in SCB SHP (MemManage = SHP[0] ...
// SysTick = SHP[11]).  Priorities are given as the 4-bit number.
inline void NVIC_EnableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISER[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 31u);
}
inline void NVIC_DisableIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICER[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 31u);
}
inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ISPR[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 31u);
}
inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    if (irq >= 0) NVIC->ICPR[static_cast<uint32_t>(irq) >> 5] = 1u << (static_cast<uint32_t>(irq) & 31u);
}
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    const uint32_t value = (priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu;
    if (irq >= 0) {
        const uint32_t n = static_cast<uint32_t>(irq);
        const uint32_t shift = 8u * (n & 3u);
        NVIC->IPR[n >> 2] = (NVIC->IPR[n >> 2] & ~(0xFFu << shift)) | (value << shift);
    } else {
        SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u] = static_cast<uint8_t>(value);
    }
}
inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
    if (irq >= 0) {
        const uint32_t n = static_cast<uint32_t>(irq);
        return ((NVIC->IPR[n >> 2] >> (8u * (n & 3u))) & 0xFFu) >> (8u - __NVIC_PRIO_BITS);
    }
    return static_cast<uint32_t>(SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u]) >> (8u - __NVIC_PRIO_BITS);
}
// PRIGROUP: the binary point between preemption priority and subpriority.
inline void NVIC_SetPriorityGrouping(uint32_t group) {
    const uint32_t aircr = SCB->AIRCR & ~(0xFFFFu << 16) & ~SCB_AIRCR_PRIGROUP;
    SCB->AIRCR = aircr | SCB_AIRCR_VECTKEY | ((group & 7u) << 8);
}
inline uint32_t NVIC_GetPriorityGrouping(void) { return (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> 8; }
// A preemption priority and a subpriority as one priority number under
// the grouping `group`.
inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7u;
    const uint32_t preemptBits = (7u - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7u - g;
    const uint32_t subBits = (g + __NVIC_PRIO_BITS) < 7u ? 0u : g + __NVIC_PRIO_BITS - 7u;
    return ((preempt & ((1u << preemptBits) - 1u)) << subBits) | (sub & ((1u << subBits) - 1u));
}
#if defined(__arm__)
// A system reset request: the priority grouping is kept, every access
// before it completes, and nothing after it runs.
[[noreturn]] inline void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (SCB->AIRCR & SCB_AIRCR_PRIGROUP) | SCB_AIRCR_SYSRESETREQ;
    __DSB();
    for (;;) {
        __NOP();
    }
}
#else
// On the host the same AIRCR write reaches the SCB model, which asks the
// board for the reset; the call then waits for it and never returns.
[[noreturn]] void NVIC_SystemReset(void);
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
