// STM32F411 register blocks, with the reference manual's register and bit
// names.  On the chip they sit at the chip's addresses; on the host they
// belong to the peripheral models, and the registers whose accesses have an
// effect reach their model at the moment of the access (hw_register.h).
#pragma once

#include <cstdint>

#include "core_cm4.h"
#include "hw_register.h"
#include "stm32f4xx_irq.h"

#if !defined(GPSDO_CHIP_REGISTERS)
// The models' access functions (defined by the peripheral models).
namespace hwreg {
// The hook gets a reference to the written word and nothing else, so a function shared by several
// registers has to work out from the address which port and which register it was.
void gpioModeWrite(volatile uint32_t& reg, uint32_t value);  // MODER, OTYPER, AFRL, AFRH
// `GPIOA->IDR & 0x20u` arrives here with mask 0x20, a plain read with all ones; the result must
// hold no bits outside the mask.
uint32_t gpioIdrRead(const volatile uint32_t& reg, uint32_t mask);
void gpioIdrWrite(volatile uint32_t& reg, uint32_t value);
void gpioOdrWrite(volatile uint32_t& reg, uint32_t value);
// A write-only register still needs a read hook: `BSRR |= x` on the host reads through this
// function first and then writes the combined value.
uint32_t gpioBsrrRead(const volatile uint32_t& reg, uint32_t mask);
void gpioBsrrWrite(volatile uint32_t& reg, uint32_t value);
void syscfgExticrWrite(volatile uint32_t& reg, uint32_t value);
void extiConfigWrite(volatile uint32_t& reg, uint32_t value);  // IMR, RTSR, FTSR
void extiEmrWrite(volatile uint32_t& reg, uint32_t value);
void extiSwierWrite(volatile uint32_t& reg, uint32_t value);
void extiPrWrite(volatile uint32_t& reg, uint32_t value);
void dmaIsrWrite(volatile uint32_t& reg, uint32_t value);  // LISR, HISR: read-only
uint32_t dmaIfcrRead(const volatile uint32_t& reg, uint32_t mask);
// One function can serve both registers because the status word lies 8 bytes below its clear word
// in either pair: LIFCR 0x08 and LISR 0x00, HIFCR 0x0C and HISR 0x04.
void dmaIfcrWrite(volatile uint32_t& reg, uint32_t value);  // LIFCR, HIFCR
void dmaCrWrite(volatile uint32_t& reg, uint32_t value);
void dmaNdtrWrite(volatile uint32_t& reg, uint32_t value);
// The address comes as uintptr_t because a host pointer may be wider than the 32-bit word that
// `reg` can store.
void dmaAddressWrite(volatile uint32_t& reg, uintptr_t address);  // PAR, M0AR, M1AR
void dmaFcrWrite(volatile uint32_t& reg, uint32_t value);
uint32_t usartSrRead(const volatile uint32_t& reg, uint32_t mask);
void usartSrWrite(volatile uint32_t& reg, uint32_t value);
uint32_t usartDrRead(const volatile uint32_t& reg, uint32_t mask);
void usartDrWrite(volatile uint32_t& reg, uint32_t value);
void usartControlWrite(volatile uint32_t& reg, uint32_t value);  // BRR, CR1, CR2, CR3
uint32_t spiSrRead(const volatile uint32_t& reg, uint32_t mask);
void spiDrWrite(volatile uint32_t& reg, uint32_t value);
void spiControlWrite(volatile uint32_t& reg, uint32_t value);  // CR2, I2SCFGR, I2SPR
uint32_t rccCrRead(const volatile uint32_t& reg, uint32_t mask);
void rccCrWrite(volatile uint32_t& reg, uint32_t value);
void rccPllcfgrWrite(volatile uint32_t& reg, uint32_t value);
void rccCfgrWrite(volatile uint32_t& reg, uint32_t value);
void rccEnableWrite(volatile uint32_t& reg, uint32_t value);  // xxxENR
void rccCsrWrite(volatile uint32_t& reg, uint32_t value);
void rccPlli2scfgrWrite(volatile uint32_t& reg, uint32_t value);
void rccDckcfgrWrite(volatile uint32_t& reg, uint32_t value);
void flashAcrWrite(volatile uint32_t& reg, uint32_t value);
void pwrCrWrite(volatile uint32_t& reg, uint32_t value);
void timCr1Write(volatile uint32_t& reg, uint32_t value);
void timSmcrWrite(volatile uint32_t& reg, uint32_t value);
void timDierWrite(volatile uint32_t& reg, uint32_t value);
void timSrWrite(volatile uint32_t& reg, uint32_t value);
uint32_t timEgrRead(const volatile uint32_t& reg, uint32_t mask);
void timEgrWrite(volatile uint32_t& reg, uint32_t value);
void timCcmrWrite(volatile uint32_t& reg, uint32_t value);
void timCcerWrite(volatile uint32_t& reg, uint32_t value);
uint32_t timCntRead(const volatile uint32_t& reg, uint32_t mask);
void timCntWrite(volatile uint32_t& reg, uint32_t value);
void timPscWrite(volatile uint32_t& reg, uint32_t value);
void timArrWrite(volatile uint32_t& reg, uint32_t value);
uint32_t iwdgKrRead(const volatile uint32_t& reg, uint32_t mask);
void iwdgKrWrite(volatile uint32_t& reg, uint32_t value);
void iwdgPrWrite(volatile uint32_t& reg, uint32_t value);
void iwdgRlrWrite(volatile uint32_t& reg, uint32_t value);
uint32_t iwdgSrRead(const volatile uint32_t& reg, uint32_t mask);
void iwdgSrWrite(volatile uint32_t& reg, uint32_t value);
}  // namespace hwreg
#endif

// Input frequency of the PLL when HSE is its source, so it must match the board's oscillator: PLLM
// = 5 turns these 10 MHz into 2 MHz at the PLL input.
#define HSE_VALUE 10000000u
#define HSI_VALUE 16000000u
#define LSI_VALUE 32000u

// The order and size of the members are the address map. Hooked and AddressRegister hold a single
// 32-bit word, so a member takes 4 bytes on the host as on the chip; inserting or dropping one
// shifts every register behind it.
struct GPIO_TypeDef {
    // Two bits per pin, so pin n sits at bit 2n; changing one pin means a read-modify-write that
    // keeps the other fifteen.
    HW_REG_W(hwreg::gpioModeWrite) MODER;        // 0x00
    HW_REG_W(hwreg::gpioModeWrite) OTYPER;       // 0x04
    volatile uint32_t OSPEEDR;                   // 0x08 (no effect on the pins here)
    volatile uint32_t PUPDR;                     // 0x0C (stored; the board's nets carry the pulls)
    HW_REG(hwreg::gpioIdrRead, hwreg::gpioIdrWrite) IDR;  // 0x10
    HW_REG_W(hwreg::gpioOdrWrite) ODR;           // 0x14
    // The low half sets pins and the high half resets them: 1u << 5 drives pin 5 high, 1u << 21
    // drives it low. Zero bits leave their pins alone, so no read-modify-write of ODR is needed
    // that an interrupt could split.
    HW_REG(hwreg::gpioBsrrRead, hwreg::gpioBsrrWrite) BSRR;  // 0x18
    HW_REG_ABSENT LCKR;                          // 0x1C
    // Four bits per pin and eight pins per word: pin 10 is in AFR[10 / 8] = AFR[1] at shift (10 %
    // 8) * 4 = 8.
    HW_REG_W(hwreg::gpioModeWrite) AFR[2];       // 0x20 AFRL, 0x24 AFRH
};
// The mask for pin 0; for pin n shift it left by 2n, so pin 5 uses 3u << 10. The OTYPER mask below
// shifts by n alone.
#define GPIO_MODER_MODE0 (3u << 0)
#define GPIO_OTYPER_OT0 (1u << 0)

struct SYSCFG_TypeDef {
    HW_REG_ABSENT MEMRMP;                        // 0x00
    HW_REG_ABSENT PMC;                           // 0x04
    HW_REG_W(hwreg::syscfgExticrWrite) EXTICR[4];  // 0x08..0x14
    // Keeps the words 0x18 and 0x1C occupied so that CMPCR lands at 0x20.
    HW_REG_ABSENT RESERVED[2];
    HW_REG_ABSENT CMPCR;                         // 0x20
};

struct EXTI_TypeDef {
    HW_REG_W(hwreg::extiConfigWrite) IMR;        // 0x00
    HW_REG_W(hwreg::extiEmrWrite) EMR;           // 0x04 (events: not modelled)
    HW_REG_W(hwreg::extiConfigWrite) RTSR;       // 0x08
    HW_REG_W(hwreg::extiConfigWrite) FTSR;       // 0x0C
    HW_REG_W(hwreg::extiSwierWrite) SWIER;       // 0x10
    HW_REG_W(hwreg::extiPrWrite) PR;             // 0x14, write 1 to clear
};

// One layout serves TIM2, TIM3 and TIM11, though the timers differ: TIM2 counts in 32 bits, the
// other two in 16, and TIM11 has a single channel. That a register is declared here does not mean
// that a given timer has it.
struct TIM_TypeDef {
    HW_REG_W(hwreg::timCr1Write) CR1;                       // 0x00
    volatile uint32_t CR2;                                  // 0x04 (TRGO: no slave listens here)
    HW_REG_W(hwreg::timSmcrWrite) SMCR;                     // 0x08
    HW_REG_W(hwreg::timDierWrite) DIER;                     // 0x0C
    // Clear a flag by assigning its complement, `SR = ~TIM_SR_UIF`: the ones leave the other flags
    // alone. With `&=` a flag raised between the read and the write is written as 0 and lost.
    HW_REG_W(hwreg::timSrWrite) SR;                         // 0x10, write 0 to clear
    HW_REG(hwreg::timEgrRead, hwreg::timEgrWrite) EGR;      // 0x14, write-only
    HW_REG_W(hwreg::timCcmrWrite) CCMR1;                    // 0x18
    HW_REG_W(hwreg::timCcmrWrite) CCMR2;                    // 0x1C
    HW_REG_W(hwreg::timCcerWrite) CCER;                     // 0x20
    HW_REG(hwreg::timCntRead, hwreg::timCntWrite) CNT;      // 0x24
    // The counter clock is divided by PSC + 1: a 16 MHz timer clock with PSC = 15 counts at 1 MHz.
    HW_REG_W(hwreg::timPscWrite) PSC;                       // 0x28
    // An up-counting timer runs from 0 to ARR inclusive, so a period is ARR + 1 counts: 999 at 1
    // MHz gives 1 ms.
    HW_REG_W(hwreg::timArrWrite) ARR;                       // 0x2C
    HW_REG_ABSENT RCR;                                      // 0x30
    // Capture/compare values: plain words, since a capture DMA stream takes
    // their address; a compare value is taken at the update event.
    volatile uint32_t CCR1, CCR2, CCR3, CCR4;               // 0x34..0x40
    HW_REG_ABSENT BDTR;                                     // 0x44
    HW_REG_ABSENT DCR;                                      // 0x48
    HW_REG_ABSENT DMAR;                                     // 0x4C
    HW_REG_ABSENT OR;                                       // 0x50
};
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_UDIS (1u << 1)
#define TIM_CR1_URS (1u << 2)
#define TIM_CR1_OPM (1u << 3)
#define TIM_CR1_DIR (1u << 4)
#define TIM_CR1_CMS (3u << 5)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_CR1_CKD (3u << 8)
#define TIM_CR2_MMS (7u << 4)
#define TIM_SMCR_SMS (7u << 0)
#define TIM_SMCR_TS (7u << 4)
#define TIM_SMCR_MSM (1u << 7)
// The interrupt enables in bits 0 to 4 stand at the same positions as their flags in SR, so `SR &
// DIER` within these five bits gives the causes that are both raised and enabled.
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_DIER_CC2IE (1u << 2)
#define TIM_DIER_CC3IE (1u << 3)
#define TIM_DIER_CC4IE (1u << 4)
// The DMA request enables repeat the order of the interrupt enables eight bits higher: UDE is UIE
// << 8, CC1DE is CC1IE << 8.
#define TIM_DIER_UDE (1u << 8)
#define TIM_DIER_CC1DE (1u << 9)
#define TIM_DIER_CC2DE (1u << 10)
#define TIM_DIER_CC3DE (1u << 11)
#define TIM_DIER_CC4DE (1u << 12)
#define TIM_SR_UIF (1u << 0)
#define TIM_SR_CC1IF (1u << 1)
#define TIM_SR_CC2IF (1u << 2)
#define TIM_SR_CC3IF (1u << 3)
#define TIM_SR_CC4IF (1u << 4)
// An overcapture: a new capture came while CC1IF was still set. Bit 9 is CC1DE in DIER, which has
// nothing to do with it, so mask SR to bits 0 to 4 before combining it with DIER.
#define TIM_SR_CC1OF (1u << 9)
#define TIM_EGR_UG (1u << 0)
#define TIM_EGR_CC1G (1u << 1)
// CC1S decides how the rest of the channel's byte is read: 0 makes it an output and the OC1 names
// apply, another value makes it an input and the IC1 names apply. The two sets overlap, for
// example IC1PSC covers the bits of OC1FE and OC1PE.
#define TIM_CCMR1_CC1S (3u << 0)
#define TIM_CCMR1_IC1PSC (3u << 2)
#define TIM_CCMR1_IC1F (0xFu << 4)
#define TIM_CCMR1_OC1FE (1u << 2)
#define TIM_CCMR1_OC1PE (1u << 3)
#define TIM_CCMR1_OC1M (7u << 4)
#define TIM_CCMR1_OC1CE (1u << 7)
// Four bits per channel: CC2E is CC1E << 4, CC3E is CC1E << 8, CC4E is CC1E << 12. For an input,
// CC1P and CC1NP together select the edge, with both set meaning both edges.
#define TIM_CCER_CC1E (1u << 0)
#define TIM_CCER_CC1P (1u << 1)
#define TIM_CCER_CC1NP (1u << 3)
#define TIM_CCER_CC2E (1u << 4)
#define TIM_CCER_CC3E (1u << 8)
#define TIM_CCER_CC4E (1u << 12)

// A DMA controller's interrupt status and flag clear registers; its eight
// streams follow at 0x10 + 0x18 x.
struct DMA_TypeDef {
    HW_REG_W(hwreg::dmaIsrWrite) LISR;                     // 0x00, streams 0-3
    HW_REG_W(hwreg::dmaIsrWrite) HISR;                     // 0x04, streams 4-7
    HW_REG(hwreg::dmaIfcrRead, hwreg::dmaIfcrWrite) LIFCR;  // 0x08, write 1 to clear
    HW_REG(hwreg::dmaIfcrRead, hwreg::dmaIfcrWrite) HIFCR;  // 0x0C
};
// Six words, 0x18 bytes. DMA_STREAM_BASE and DMA_STREAM_NUMBER build on this size, so the
// structure cannot grow or shrink without them.
struct DMA_Stream_TypeDef {
    HW_REG_W(hwreg::dmaCrWrite) CR;              // +0x00
    // Counts data items, not bytes: 100 half-words are 100 here, although they fill 200 bytes.
    HW_REG_W(hwreg::dmaNdtrWrite) NDTR;          // +0x04 (what is left; the model keeps it current)
    // Assign a uintptr_t, not a uint32_t: on a 64-bit host the narrower cast would drop the upper
    // half before the model sees it. For the same reason a pointer cannot be rebuilt from what
    // this register reads back.
    HW_REG_ADDRESS(hwreg::dmaAddressWrite) PAR;  // +0x08
    HW_REG_ADDRESS(hwreg::dmaAddressWrite) M0AR;  // +0x0C
    // Second buffer address, used when DMA_SxCR_DBM is set; DMA_SxCR_CT then tells which of the
    // two buffers is current.
    HW_REG_ADDRESS(hwreg::dmaAddressWrite) M1AR;  // +0x10
    HW_REG_W(hwreg::dmaFcrWrite) FCR;            // +0x14
};
// Clearing EN does not stop a running stream at once on the chip: wait until it reads back 0
// before changing the stream's other registers.
#define DMA_SxCR_EN (1u << 0)
#define DMA_SxCR_DMEIE (1u << 1)
#define DMA_SxCR_TEIE (1u << 2)
#define DMA_SxCR_HTIE (1u << 3)
#define DMA_SxCR_TCIE (1u << 4)
#define DMA_SxCR_PFCTRL (1u << 5)
// A two-bit choice: 0 is peripheral to memory, DIR_0 memory to peripheral, DIR_1 memory to memory.
#define DMA_SxCR_DIR (3u << 6)
#define DMA_SxCR_DIR_0 (1u << 6)
#define DMA_SxCR_DIR_1 (1u << 7)
#define DMA_SxCR_CIRC (1u << 8)
#define DMA_SxCR_PINC (1u << 9)
#define DMA_SxCR_MINC (1u << 10)
// Item size as a code, here and in MSIZE: 0 for a byte, 1 for a half-word, 2 for a word.
#define DMA_SxCR_PSIZE (3u << 11)
#define DMA_SxCR_MSIZE (3u << 13)
#define DMA_SxCR_PINCOS (1u << 15)
#define DMA_SxCR_PL (3u << 16)
#define DMA_SxCR_DBM (1u << 18)
#define DMA_SxCR_CT (1u << 19)
#define DMA_SxCR_PBURST (3u << 21)
#define DMA_SxCR_MBURST (3u << 23)
#define DMA_SxCR_CHSEL (7u << 25)
// Shift for a channel number: channel 4 becomes 4u << 25 = 0x08000000.
#define DMA_SxCR_CHSEL_Pos 25u
#define DMA_SxFCR_FTH (3u << 0)
#define DMA_SxFCR_DMDIS (1u << 2)
#define DMA_SxFCR_FS (7u << 3)
#define DMA_SxFCR_FEIE (1u << 7)
// A stream's six flags in LISR/HISR (and their clear bits in LIFCR/HIFCR),
// relative to the stream's position: 0 for streams 0 and 4, 6 for 1 and
// 5, 16 for 2 and 6, 22 for 3 and 7.
#define DMA_FLAG_FEIF (1u << 0)
// Bit 1 of a stream's group carries no flag, hence the step from bit 0 to bit 2.
#define DMA_FLAG_DMEIF (1u << 2)
#define DMA_FLAG_TEIF (1u << 3)
#define DMA_FLAG_HTIF (1u << 4)
#define DMA_FLAG_TCIF (1u << 5)
// The value is 0x3D, with bit 1 left out. To clear the flags of stream 5, shift by its position 6
// and write 0xF40 to HIFCR; flags left from an earlier transfer would be taken for those of the
// next one.
#define DMA_FLAG_ALL (DMA_FLAG_FEIF | DMA_FLAG_DMEIF | DMA_FLAG_TEIF | DMA_FLAG_HTIF | DMA_FLAG_TCIF)
// The controller block of a stream, and the stream's number 0..7: the
// controllers lie on 1 KiB boundaries (on the host too), the streams 0x18
// apart from 0x10 on.
#define DMA_CONTROLLER_OF(stream) ((DMA_TypeDef*)((uintptr_t)(stream) & ~(uintptr_t)0x3FFu))
// DMA1_Stream6 lies at 0x400260A0: the low ten bits give 0xA0, less 0x10 is 0x90, divided by 0x18
// is 6. The argument must be a stream; the controller's own address has offset 0 and the
// subtraction would wrap around.
#define DMA_STREAM_NUMBER(stream) ((uint32_t)((((uintptr_t)(stream) & 0x3FFu) - 0x10u) / 0x18u))

struct USART_TypeDef {
    HW_REG(hwreg::usartSrRead, hwreg::usartSrWrite) SR;  // 0x00
    // One address for two data paths: a read takes the received data, a write hands over data to
    // send. A stray read, even from a debugger, can therefore consume a byte.
    HW_REG(hwreg::usartDrRead, hwreg::usartDrWrite) DR;  // 0x04
    HW_REG_W(hwreg::usartControlWrite) BRR;              // 0x08
    HW_REG_W(hwreg::usartControlWrite) CR1;              // 0x0C
    HW_REG_W(hwreg::usartControlWrite) CR2;              // 0x10
    HW_REG_W(hwreg::usartControlWrite) CR3;              // 0x14
    HW_REG_ABSENT GTPR;                                  // 0x18 (smartcard, IrDA)
};
#define USART_SR_PE (1u << 0)
#define USART_SR_FE (1u << 1)
#define USART_SR_NE (1u << 2)
// The error flags and IDLE are cleared on the chip by reading SR and then DR, so a handler must
// save the SR value it needs before it reads DR.
#define USART_SR_ORE (1u << 3)
#define USART_SR_IDLE (1u << 4)
#define USART_SR_RXNE (1u << 5)
// TXE says that DR can take the next byte, TC that the last frame has left the shift register.
// Wait for TC before switching the transmitter off, or the last byte is cut short.
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define USART_SR_LBD (1u << 8)
#define USART_SR_CTS (1u << 9)
// BRR holds the divider in sixteenths when OVER8 is clear: 16 MHz / 115200 is about 139 = 0x8B, a
// mantissa of 8 and a fraction of 11, which gives about 115108 baud.
#define USART_BRR_DIV_Fraction (0xFu << 0)
#define USART_BRR_DIV_Mantissa (0xFFFu << 4)
#define USART_CR1_SBK (1u << 0)
#define USART_CR1_RWU (1u << 1)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
// Bits 4 to 7 stand at the positions of IDLE, RXNE, TC and TXE in SR, so `SR & CR1 & 0xF0` gives
// the enabled causes. PEIE breaks the pattern: it is bit 8, while PE is bit 0.
#define USART_CR1_IDLEIE (1u << 4)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_TXEIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
// The parity bit takes the place of the top data bit: eight data bits with parity need M set as
// well for a nine-bit word.
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_WAKE (1u << 11)
#define USART_CR1_M (1u << 12)
#define USART_CR1_UE (1u << 13)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR2_ADD (0xFu << 0)
#define USART_CR2_LBDL (1u << 5)
#define USART_CR2_LBDIE (1u << 6)
#define USART_CR2_LBCL (1u << 8)
#define USART_CR2_CPHA (1u << 9)
#define USART_CR2_CPOL (1u << 10)
#define USART_CR2_CLKEN (1u << 11)
#define USART_CR2_STOP (3u << 12)
#define USART_CR2_LINEN (1u << 14)
#define USART_CR3_EIE (1u << 0)
#define USART_CR3_IREN (1u << 1)
#define USART_CR3_IRLP (1u << 2)
#define USART_CR3_HDSEL (1u << 3)
#define USART_CR3_NACK (1u << 4)
#define USART_CR3_SCEN (1u << 5)
#define USART_CR3_DMAR (1u << 6)
#define USART_CR3_DMAT (1u << 7)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_CTSIE (1u << 10)
#define USART_CR3_ONEBIT (1u << 11)

// Serves SPI1, SPI2 and I2S2ext, the block that adds the second data direction to SPI2's I2S. With
// CR1 absent, the I2S registers are what selects and starts a transfer on the host.
struct SPI_TypeDef {
    HW_REG_ABSENT CR1;                                 // 0x00 (SPI mode: not modelled)
    HW_REG_W(hwreg::spiControlWrite) CR2;              // 0x04
    // Status is gathered at the read; a write is merely stored through hwreg::store and reaches no
    // model function.
    HW_REG_R(hwreg::spiSrRead) SR;                     // 0x08
    HW_REG_W(hwreg::spiDrWrite) DR;                    // 0x0C
    HW_REG_ABSENT CRCPR, RXCRCR, TXCRCR;               // 0x10..0x18
    HW_REG_W(hwreg::spiControlWrite) I2SCFGR;          // 0x1C
    HW_REG_W(hwreg::spiControlWrite) I2SPR;            // 0x20
};
#define SPI_CR2_RXDMAEN (1u << 0)
#define SPI_CR2_TXDMAEN (1u << 1)
#define SPI_CR2_SSOE (1u << 2)
#define SPI_CR2_FRF (1u << 4)
#define SPI_CR2_ERRIE (1u << 5)
#define SPI_CR2_RXNEIE (1u << 6)
// Unlike in the USART, enables and flags do not line up: TXEIE is bit 7 here, while TXE is bit 1
// of SR. They have to be tested pair by pair.
#define SPI_CR2_TXEIE (1u << 7)
#define SPI_SR_RXNE (1u << 0)
#define SPI_SR_TXE (1u << 1)
#define SPI_SR_CHSIDE (1u << 2)
#define SPI_SR_UDR (1u << 3)
#define SPI_SR_OVR (1u << 6)
#define SPI_SR_BSY (1u << 7)
#define SPI_SR_FRE (1u << 8)
#define SPI_I2SCFGR_CHLEN (1u << 0)
// Sample length as a code: 0 for 16 bits, DATLEN_0 for 24, DATLEN_1 for 32. The two longer ones
// need 32-bit channel slots.
#define SPI_I2SCFGR_DATLEN (3u << 1)
#define SPI_I2SCFGR_DATLEN_0 (1u << 1)
#define SPI_I2SCFGR_DATLEN_1 (1u << 2)
#define SPI_I2SCFGR_CKPOL (1u << 3)
#define SPI_I2SCFGR_I2SSTD (3u << 4)
#define SPI_I2SCFGR_PCMSYNC (1u << 7)
#define SPI_I2SCFGR_I2SCFG (3u << 8)
#define SPI_I2SCFGR_I2SE (1u << 10)
#define SPI_I2SCFGR_I2SMOD (1u << 11)
// The clock is divided by 2 * I2SDIV + ODD: 12 with ODD set gives 25. With MCKOE set the sample
// rate is the I2S clock / (256 * 25).
#define SPI_I2SPR_I2SDIV (0xFFu << 0)
#define SPI_I2SPR_ODD (1u << 8)
#define SPI_I2SPR_MCKOE (1u << 9)

struct IWDG_TypeDef {
    HW_REG(hwreg::iwdgKrRead, hwreg::iwdgKrWrite) KR;  // 0x00, write-only
    HW_REG_W(hwreg::iwdgPrWrite) PR;                   // 0x04
    HW_REG_W(hwreg::iwdgRlrWrite) RLR;                 // 0x08
    HW_REG(hwreg::iwdgSrRead, hwreg::iwdgSrWrite) SR;  // 0x0C, read-only
};
// KR acts on these keys and ignores the rest of its history as a value: reload restarts the
// countdown, enable starts a watchdog that software cannot stop again, and write access opens PR
// and RLR until another key is written.
#define IWDG_KEY_RELOAD 0x0000AAAAu
#define IWDG_KEY_ENABLE 0x0000CCCCu
#define IWDG_KEY_WRITE_ACCESS_ENABLE 0x00005555u
#define IWDG_PR_PR (7u << 0)
// The divider is 4 << PR and the count runs over RLR + 1 steps: with LSI at 32 kHz, PR = 3 gives
// 32 and so 1 kHz, and RLR = 999 gives a timeout of 1 s.
#define IWDG_RLR_RL (0xFFFu << 0)
// PVU and RVU stay set while a new PR or RLR value is still on its way into the LSI clock domain;
// wait for them to clear before relying on it.
#define IWDG_SR_PVU (1u << 0)
#define IWDG_SR_RVU (1u << 1)

struct RCC_TypeDef {
    HW_REG(hwreg::rccCrRead, hwreg::rccCrWrite) CR;  // 0x00
    HW_REG_W(hwreg::rccPllcfgrWrite) PLLCFGR;        // 0x04
    HW_REG_W(hwreg::rccCfgrWrite) CFGR;              // 0x08
    HW_REG_ABSENT CIR;                               // 0x0C
    HW_REG_ABSENT AHB1RSTR, AHB2RSTR;                // 0x10, 0x14
    // The gaps are declared as registers too, so that the offsets behind them hold: 0x18 and 0x1C
    // are filled here and APB1RSTR lands at 0x20.
    HW_REG_ABSENT RESERVED0[2];
    HW_REG_ABSENT APB1RSTR, APB2RSTR;                // 0x20, 0x24
    HW_REG_ABSENT RESERVED1[2];
    HW_REG_W(hwreg::rccEnableWrite) AHB1ENR;         // 0x30
    HW_REG_W(hwreg::rccEnableWrite) AHB2ENR;         // 0x34
    HW_REG_ABSENT RESERVED2[2];
    HW_REG_W(hwreg::rccEnableWrite) APB1ENR;         // 0x40
    HW_REG_W(hwreg::rccEnableWrite) APB2ENR;         // 0x44
    HW_REG_ABSENT RESERVED3[2];
    HW_REG_ABSENT AHB1LPENR, AHB2LPENR;              // 0x50, 0x54
    HW_REG_ABSENT RESERVED4[2];
    HW_REG_ABSENT APB1LPENR, APB2LPENR;              // 0x60, 0x64
    HW_REG_ABSENT RESERVED5[2];
    HW_REG_ABSENT BDCR;                              // 0x70
    HW_REG_W(hwreg::rccCsrWrite) CSR;                // 0x74
    HW_REG_ABSENT RESERVED6[2];
    HW_REG_ABSENT SSCGR;                             // 0x80
    HW_REG_W(hwreg::rccPlli2scfgrWrite) PLLI2SCFGR;  // 0x84
    HW_REG_ABSENT RESERVED7;
    HW_REG_W(hwreg::rccDckcfgrWrite) DCKCFGR;        // 0x8C
};
#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSITRIM (0x1Fu << 3)
#define RCC_CR_HSICAL (0xFFu << 8)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)
#define RCC_CR_PLLI2SON (1u << 26)
#define RCC_CR_PLLI2SRDY (1u << 27)
// Worked through with HSE: 10 MHz / (M = 5) is 2 MHz, times (N = 96) is 192 MHz, divided by (P =
// 2) is 96 MHz.
#define RCC_PLLCFGR_PLLM (0x3Fu << 0)
#define RCC_PLLCFGR_PLLN (0x1FFu << 6)
// Holds a code, not the divisor: 0, 1, 2, 3 stand for 2, 4, 6, 8, so a divisor P is written as P /
// 2 - 1.
#define RCC_PLLCFGR_PLLP (3u << 16)
#define RCC_PLLCFGR_PLLSRC (1u << 22)
#define RCC_PLLCFGR_PLLSRC_HSE (1u << 22)
#define RCC_PLLCFGR_PLLQ (0xFu << 24)
#define RCC_PLLCFGR_PLLM_Pos 0
#define RCC_PLLCFGR_PLLN_Pos 6
#define RCC_PLLCFGR_PLLP_Pos 16
#define RCC_PLLCFGR_PLLQ_Pos 24
#define RCC_CFGR_SW (3u << 0)
#define RCC_CFGR_SW_HSI (0u << 0)
#define RCC_CFGR_SW_HSE (1u << 0)
#define RCC_CFGR_SW_PLL (2u << 0)
// SW is the request, SWS the clock in use. After writing SW_PLL, wait until the masked SWS field
// equals SWS_PLL; the codes are the same, two bits higher.
#define RCC_CFGR_SWS (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_HSE (1u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CFGR_HPRE (0xFu << 4)
// Codes below 4 leave the bus clock undivided; 4, 5, 6, 7 divide by 2, 4, 8, 16.
#define RCC_CFGR_PPRE1 (7u << 10)
#define RCC_CFGR_PPRE1_DIV2 (4u << 10)
#define RCC_CFGR_PPRE1_DIV4 (5u << 10)
#define RCC_CFGR_PPRE1_DIV16 (7u << 10)
#define RCC_CFGR_PPRE2 (7u << 13)
#define RCC_CFGR_PPRE2_DIV16 (7u << 13)
#define RCC_CFGR_RTCPRE (0x1Fu << 16)
#define RCC_CFGR_MCO1 (3u << 21)
#define RCC_CFGR_I2SSRC (1u << 23)
#define RCC_CFGR_MCO1PRE (7u << 24)
#define RCC_CFGR_MCO2PRE (7u << 27)
#define RCC_CFGR_MCO2 (3u << 30)
// The bit number of a port's enable is its port code, so 1u << GPIO_PORT_INDEX(port) gives the bit
// for A, B, C and H alike. On the chip a block's registers do not respond before its clock is
// enabled.
#define RCC_AHB1ENR_GPIOAEN (1u << 0)
#define RCC_AHB1ENR_GPIOBEN (1u << 1)
#define RCC_AHB1ENR_GPIOCEN (1u << 2)
#define RCC_AHB1ENR_GPIOHEN (1u << 7)
#define RCC_AHB1ENR_DMA1EN (1u << 21)
#define RCC_AHB1ENR_DMA2EN (1u << 22)
#define RCC_APB1ENR_TIM2EN (1u << 0)
#define RCC_APB1ENR_TIM3EN (1u << 1)
#define RCC_APB1ENR_SPI2EN (1u << 14)
#define RCC_APB1ENR_USART2EN (1u << 17)
#define RCC_APB1ENR_PWREN (1u << 28)
#define RCC_APB2ENR_USART6EN (1u << 5)
#define RCC_APB2ENR_SPI1EN (1u << 12)
#define RCC_APB2ENR_SYSCFGEN (1u << 14)
#define RCC_APB2ENR_TIM11EN (1u << 18)
#define RCC_CSR_LSION (1u << 0)
#define RCC_CSR_LSIRDY (1u << 1)
// The reset flags outlive a reset until RMVF is written, so read the cause first and then clear
// it; otherwise the next start sees old causes as well. PINRSTF also comes up with internal
// resets, so test the more specific flags before it.
#define RCC_CSR_RMVF (1u << 24)
#define RCC_CSR_BORRSTF (1u << 25)
#define RCC_CSR_PINRSTF (1u << 26)
#define RCC_CSR_PORRSTF (1u << 27)
#define RCC_CSR_SFTRSTF (1u << 28)
#define RCC_CSR_IWDGRSTF (1u << 29)
#define RCC_CSR_WWDGRSTF (1u << 30)
#define RCC_CSR_LPWRRSTF (1u << 31)
#define RCC_PLLI2SCFGR_PLLI2SM (0x3Fu << 0)
#define RCC_PLLI2SCFGR_PLLI2SN (0x1FFu << 6)
#define RCC_PLLI2SCFGR_PLLI2SR (7u << 28)
#define RCC_PLLI2SCFGR_PLLI2SN_Pos 6
#define RCC_PLLI2SCFGR_PLLI2SR_Pos 28
#define RCC_DCKCFGR_TIMPRE (1u << 24)

struct FLASH_TypeDef {
    HW_REG_W(hwreg::flashAcrWrite) ACR;  // 0x00
    HW_REG_ABSENT KEYR;                  // 0x04
    HW_REG_ABSENT OPTKEYR;               // 0x08
    HW_REG_ABSENT SR;                    // 0x0C
    HW_REG_ABSENT CR;                    // 0x10
    HW_REG_ABSENT OPTCR;                 // 0x14
};
// Wait states for the flash: raise them before the core clock goes up and lower them after it has
// come down, or instruction fetches outrun the flash.
#define FLASH_ACR_LATENCY (7u << 0)
#define FLASH_ACR_PRFTEN (1u << 8)
#define FLASH_ACR_ICEN (1u << 9)
#define FLASH_ACR_DCEN (1u << 10)
#define FLASH_ACR_ICRST (1u << 11)
#define FLASH_ACR_DCRST (1u << 12)

struct PWR_TypeDef {
    HW_REG_W(hwreg::pwrCrWrite) CR;  // 0x00
    HW_REG_ABSENT CSR;               // 0x04
};
#define PWR_CR_VOS (3u << 14)

#define PERIPH_BASE 0x40000000u
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000u)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000u)
#define TIM2_BASE (APB1PERIPH_BASE + 0x0000u)
#define TIM3_BASE (APB1PERIPH_BASE + 0x0400u)
#define IWDG_BASE (APB1PERIPH_BASE + 0x3000u)
#define I2S2ext_BASE (APB1PERIPH_BASE + 0x3400u)
#define SPI2_BASE (APB1PERIPH_BASE + 0x3800u)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400u)
#define USART6_BASE (APB2PERIPH_BASE + 0x1400u)
#define SPI1_BASE (APB2PERIPH_BASE + 0x3000u)
#define SYSCFG_BASE (APB2PERIPH_BASE + 0x3800u)
#define EXTI_BASE (APB2PERIPH_BASE + 0x3C00u)
#define TIM11_BASE (APB2PERIPH_BASE + 0x4800u)
#define GPIOA_BASE (AHB1PERIPH_BASE + 0x0000u)
#define GPIOB_BASE (AHB1PERIPH_BASE + 0x0400u)
#define GPIOC_BASE (AHB1PERIPH_BASE + 0x0800u)
#define GPIOH_BASE (AHB1PERIPH_BASE + 0x1C00u)
#define PWR_BASE (APB1PERIPH_BASE + 0x7000u)
#define RCC_BASE (AHB1PERIPH_BASE + 0x3800u)
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x3C00u)
#define DMA1_BASE (AHB1PERIPH_BASE + 0x6000u)
#define DMA2_BASE (AHB1PERIPH_BASE + 0x6400u)
// Stream x of a controller at 0x10 + 0x18 x.
#define DMA_STREAM_BASE(controller, x) ((controller) + 0x10u + 0x18u * (x))

#if defined(GPSDO_CHIP_REGISTERS)

#define GPIOA ((GPIO_TypeDef*)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef*)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef*)GPIOC_BASE)
#define GPIOH ((GPIO_TypeDef*)GPIOH_BASE)
// Port code of a GPIO block (0 = A ... 7 = H): the blocks are 0x400 apart.
#define GPIO_PORT_INDEX(port) ((uint32_t)(((uintptr_t)(port) - GPIOA_BASE) / 0x400u))
#define SYSCFG ((SYSCFG_TypeDef*)SYSCFG_BASE)
#define EXTI ((EXTI_TypeDef*)EXTI_BASE)
#define TIM2 ((TIM_TypeDef*)TIM2_BASE)
#define TIM3 ((TIM_TypeDef*)TIM3_BASE)
#define TIM11 ((TIM_TypeDef*)TIM11_BASE)
#define DMA1 ((DMA_TypeDef*)DMA1_BASE)
#define DMA2 ((DMA_TypeDef*)DMA2_BASE)
#define DMA1_Stream0 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 0))
#define DMA1_Stream1 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 1))
#define DMA1_Stream2 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 2))
#define DMA1_Stream3 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 3))
#define DMA1_Stream4 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 4))
#define DMA1_Stream5 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 5))
#define DMA1_Stream6 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 6))
#define DMA1_Stream7 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA1_BASE, 7))
#define DMA2_Stream0 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 0))
#define DMA2_Stream1 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 1))
#define DMA2_Stream2 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 2))
#define DMA2_Stream3 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 3))
#define DMA2_Stream4 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 4))
#define DMA2_Stream5 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 5))
#define DMA2_Stream6 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 6))
#define DMA2_Stream7 ((DMA_Stream_TypeDef*)DMA_STREAM_BASE(DMA2_BASE, 7))
#define USART2 ((USART_TypeDef*)USART2_BASE)
#define USART6 ((USART_TypeDef*)USART6_BASE)
#define SPI1 ((SPI_TypeDef*)SPI1_BASE)
#define SPI2 ((SPI_TypeDef*)SPI2_BASE)
#define I2S2ext ((SPI_TypeDef*)I2S2ext_BASE)
#define IWDG ((IWDG_TypeDef*)IWDG_BASE)
#define RCC ((RCC_TypeDef*)RCC_BASE)
#define FLASH ((FLASH_TypeDef*)FLASH_R_BASE)
#define PWR ((PWR_TypeDef*)PWR_BASE)

#else

// The register blocks of this chip, owned by the peripheral models.  The
// GPIO ports are one array indexed by port code (A = 0 ... H = 7), so that
// a port's model state is found by one subtraction.
extern GPIO_TypeDef hostGPIO[8];
extern SYSCFG_TypeDef hostSYSCFG;
extern EXTI_TypeDef hostEXTI;
// Separate objects, so unlike a GPIO port a timer's model state cannot be found by indexing one
// array.
extern TIM_TypeDef hostTIM2, hostTIM3, hostTIM11;
// A DMA controller with its streams, laid out as on the chip and on a
// 1 KiB boundary like the chip's, so that DMA_CONTROLLER_OF works alike.
struct alignas(1024) HostDmaController {
    // Four words, 0x10 bytes, which puts Stream[0] at the offset the chip has. With eight streams
    // of 0x18 the content ends at 0xD0, and the alignment pads the structure to 1024 bytes.
    DMA_TypeDef regs;
    DMA_Stream_TypeDef Stream[8];
};
// Index 0 is DMA1 and index 1 is DMA2. The padding puts the second element on a 1 KiB boundary of
// its own.
extern HostDmaController hostDMA[2];
extern USART_TypeDef hostUSART2, hostUSART6;
extern SPI_TypeDef hostSPI1, hostSPI2, hostI2S2ext;
extern IWDG_TypeDef hostIWDG;
extern RCC_TypeDef hostRCC;
extern FLASH_TypeDef hostFLASH;
extern PWR_TypeDef hostPWR;

#define GPIOA (&hostGPIO[0])
#define GPIOB (&hostGPIO[1])
#define GPIOC (&hostGPIO[2])
// Index 7 follows the port code of H, not the count of ports named here; the slots 3 to 6 have no
// macro.
#define GPIOH (&hostGPIO[7])
// Pointer subtraction counts elements, so &hostGPIO[2] gives 2, as (0x40020800 - 0x40020000) /
// 0x400 does on the chip. The argument must point into hostGPIO.
#define GPIO_PORT_INDEX(port) ((uint32_t)((port) - hostGPIO))
#define SYSCFG (&hostSYSCFG)
#define EXTI (&hostEXTI)
#define TIM2 (&hostTIM2)
#define TIM3 (&hostTIM3)
#define TIM11 (&hostTIM11)
#define DMA1 (&hostDMA[0].regs)
#define DMA2 (&hostDMA[1].regs)
#define DMA1_Stream0 (&hostDMA[0].Stream[0])
#define DMA1_Stream1 (&hostDMA[0].Stream[1])
#define DMA1_Stream2 (&hostDMA[0].Stream[2])
#define DMA1_Stream3 (&hostDMA[0].Stream[3])
#define DMA1_Stream4 (&hostDMA[0].Stream[4])
#define DMA1_Stream5 (&hostDMA[0].Stream[5])
#define DMA1_Stream6 (&hostDMA[0].Stream[6])
#define DMA1_Stream7 (&hostDMA[0].Stream[7])
#define DMA2_Stream0 (&hostDMA[1].Stream[0])
#define DMA2_Stream1 (&hostDMA[1].Stream[1])
#define DMA2_Stream2 (&hostDMA[1].Stream[2])
#define DMA2_Stream3 (&hostDMA[1].Stream[3])
#define DMA2_Stream4 (&hostDMA[1].Stream[4])
#define DMA2_Stream5 (&hostDMA[1].Stream[5])
#define DMA2_Stream6 (&hostDMA[1].Stream[6])
#define DMA2_Stream7 (&hostDMA[1].Stream[7])
#define USART2 (&hostUSART2)
#define USART6 (&hostUSART6)
#define SPI1 (&hostSPI1)
#define SPI2 (&hostSPI2)
#define I2S2ext (&hostI2S2ext)
#define IWDG (&hostIWDG)
#define RCC (&hostRCC)
#define FLASH (&hostFLASH)
#define PWR (&hostPWR)

#endif

// The core clock in Hz; 16 MHz (HSI) until the switch to the PLL.
extern uint32_t SystemCoreClock;
void SystemInit(void);
// By CMSIS convention this recomputes SystemCoreClock from the clock registers; call it after
// changing the clock setup, since code that derives delays or dividers from the variable would
// otherwise use the old frequency.
void SystemCoreClockUpdate(void);
