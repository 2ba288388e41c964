// Our own stand-in for the vendor HAL: the types, constants and operations
// the firmware calls, with the vendor's names so that the firmware sources
// build unchanged for the chip.  Semantics are those the firmware relies on;
// the host backend (hal/host) implements them on the simulated peripherals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stm32f4xx.h"

// Gives the firmware one set of handles, register constants and calls for clocks, GPIO, DMA,
// timers, I2S, UART and the watchdog. The caller fills a handle's Instance and Init, runs the
// matching init function and then starts the peripheral; immediate results come back as a
// HAL_StatusTypeDef, later events through callbacks. Peripheral handles point to DMA handles,
// which point back through Parent, so a stream interrupt can reach the peripheral it serves.
// Handle state is shared between the caller and interrupt handlers, hence the volatile fields.
// Clock gates must be open before the registers behind them are used on the chip.
enum HAL_StatusTypeDef : uint8_t { HAL_OK = 0, HAL_ERROR = 1, HAL_BUSY = 2, HAL_TIMEOUT = 3 };
enum HAL_LockTypeDef : uint8_t { HAL_UNLOCKED = 0, HAL_LOCKED = 1 };
enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };
// The largest 32-bit tick difference, so a test of the form elapsed > HAL_MAX_DELAY can never be
// true.
#define HAL_MAX_DELAY 0xFFFFFFFFu

// Ties both directions at once: the peripheral finds its stream through field, and a DMA callback,
// which receives only the DMA handle, finds the peripheral through Parent. The macro stores the
// address of dma, so that handle must outlive the link. The field is pasted as text and may be an
// array element such as hdma[TIM_DMA_ID_CC1].
#define __HAL_LINKDMA(handle, field, dma) \
    do {                                  \
        (handle)->field = &(dma);         \
        (dma).Parent = (handle);          \
    } while (0)

// ---------------------------------------------------------------- core, tick
enum HAL_TickFreqTypeDef : uint32_t { HAL_TICK_FREQ_1KHZ = 1 };
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t tickPriority);  // board hook
void HAL_MspInit(void);                                  // board hook
void HAL_IncTick(void);
// Measure time as now - start in uint32_t, as stopStream does, and the wrap of the counter does no
// harm: from 0xFFFFFFFE to 3 the difference is 5, which is still within a 5 ms limit.
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t ms);
// While the tick stands still, limits measured with HAL_GetTick, such as the 5 ms one for stopping
// a DMA stream, do not run out.
void HAL_SuspendTick(void);
void HAL_ResumeTick(void);

// Gives the four priority bits of the chip to preemption and none to the sub-priority: levels run
// from 0 to 15, and a lower number is more urgent.
#define NVIC_PRIORITYGROUP_4 0x00000003u
void HAL_NVIC_SetPriorityGrouping(uint32_t group);
// Accepts the negative numbers of the core exceptions too. The vector entry is 16 + irq, so
// SysTick (-1) is entry 15 and EXTI0 (6) is entry 22.
void HAL_NVIC_SetPriority(IRQn_Type irq, uint32_t preemptPriority, uint32_t subPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type irq);
void HAL_NVIC_DisableIRQ(IRQn_Type irq);

// Peripheral clock gates.  The read back makes sure the enable has taken
// effect before the peripheral is touched.  (The models run every
// peripheral whatever its gate: the bits are stored only.)
#define HAL_RCC_CLK_ENABLE(reg, bit)  \
    do {                              \
        RCC->reg |= (bit);            \
        (void)(RCC->reg & (bit));     \
    } while (0)
// The register name is pasted after RCC->, so it must be the enable register of the bus the
// peripheral sits on. TIM2 and SPI2 hang on APB1, for instance, but TIM11 and SPI1 on APB2.
#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_GPIOBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_GPIOCEN)
#define __HAL_RCC_GPIOH_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_GPIOHEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_DMA1EN)
#define __HAL_RCC_DMA2_CLK_ENABLE() HAL_RCC_CLK_ENABLE(AHB1ENR, RCC_AHB1ENR_DMA2EN)
#define __HAL_RCC_TIM2_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM2EN)
#define __HAL_RCC_TIM3_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM3EN)
#define __HAL_RCC_TIM11_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_TIM11EN)
#define __HAL_RCC_SPI1_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_SPI2_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_SPI2EN)
#define __HAL_RCC_USART2_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)
#define __HAL_RCC_USART6_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_USART6EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
// Regulator voltage scale (PWR_CR VOS; scale 1 for 100 MHz).
#define PWR_REGULATOR_VOLTAGE_SCALE1 0x0000C000u
#define PWR_REGULATOR_VOLTAGE_SCALE2 0x00008000u
#define PWR_REGULATOR_VOLTAGE_SCALE3 0x00004000u
// The old scale is masked out before the new one is set. Without that, going from scale 3 (0x4000)
// to scale 2 (0x8000) would leave 0xC000, which is scale 1. On the chip the PWR clock gate must be
// open first.
#define __HAL_PWR_VOLTAGESCALING_CONFIG(scale)            \
    do {                                                  \
        PWR->CR = (PWR->CR & ~PWR_CR_VOS) | (scale);      \
        (void)(PWR->CR & PWR_CR_VOS);                     \
    } while (0)

// ---------------------------------------------------------------- GPIO
enum GPIO_PinState : uint8_t { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 };
// Pins are bit masks, not pin numbers: pin 13 is 1 << 13 = 0x2000. Masks can be ORed to set up
// several pins of a port in one call.
#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)

struct GPIO_InitTypeDef {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
    // Matters only for pins in an alternate-function mode; takes one of the GPIO_AF values.
    uint32_t Alternate;
};
// The low two bits are the pin's MODER code (input 0, output 1, alternate 2, analog 3), and 0x10
// marks open drain. The interrupt modes have 0 in the low bits, so such a pin is an input, and the
// rising-falling value is the OR of the two single-edge values.
#define GPIO_MODE_INPUT 0x00000000u
#define GPIO_MODE_OUTPUT_PP 0x00000001u
#define GPIO_MODE_OUTPUT_OD 0x00000011u
#define GPIO_MODE_AF_PP 0x00000002u
#define GPIO_MODE_AF_OD 0x00000012u
#define GPIO_MODE_ANALOG 0x00000003u
#define GPIO_MODE_IT_RISING 0x10110000u
#define GPIO_MODE_IT_FALLING 0x10210000u
#define GPIO_MODE_IT_RISING_FALLING 0x10310000u
#define GPIO_NOPULL 0x0u
#define GPIO_PULLUP 0x1u
#define GPIO_PULLDOWN 0x2u
#define GPIO_SPEED_FREQ_LOW 0x0u
#define GPIO_SPEED_FREQ_MEDIUM 0x1u
#define GPIO_SPEED_FREQ_HIGH 0x2u
#define GPIO_SPEED_FREQ_VERY_HIGH 0x3u
// A number selects a function only together with the pin, which is why SPI1 and SPI2 can share 5.
// Check the pair of pin and number, not the name alone.
#define GPIO_AF0_MCO 0x00u
#define GPIO_AF1_TIM2 0x01u
#define GPIO_AF2_TIM3 0x02u
#define GPIO_AF5_SPI1 0x05u
#define GPIO_AF5_SPI2 0x05u
#define GPIO_AF6_SPI2 0x06u
#define GPIO_AF6_I2S2ext 0x06u
#define GPIO_AF7_USART2 0x07u
#define GPIO_AF8_USART6 0x08u

void HAL_GPIO_Init(GPIO_TypeDef* port, const GPIO_InitTypeDef* init);
void HAL_GPIO_DeInit(GPIO_TypeDef* port, uint32_t pins);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state);
void HAL_GPIO_TogglePin(GPIO_TypeDef* port, uint16_t pin);
void HAL_GPIO_EXTI_IRQHandler(uint16_t pin);
void HAL_GPIO_EXTI_Callback(uint16_t pin);  // weak default: nothing

// ---------------------------------------------------------------- RCC
struct RCC_PLLInitTypeDef {
    // The PLL output is input / PLLM * PLLN / PLLP. With a 16 MHz input, M = 16, N = 200 and P = 2
    // give 1 MHz, then 200 MHz, then 100 MHz.
    uint32_t PLLState, PLLSource, PLLM, PLLN, PLLP, PLLQ;
};
struct RCC_OscInitTypeDef {
    // OscillatorType is a mask of RCC_OSCILLATORTYPE values that names the oscillators the request
    // is about.
    uint32_t OscillatorType, HSEState, LSEState, HSIState, HSICalibrationValue, LSIState;
    RCC_PLLInitTypeDef PLL;
};
struct RCC_ClkInitTypeDef {
    uint32_t ClockType, SYSCLKSource, AHBCLKDivider, APB1CLKDivider, APB2CLKDivider;
};
struct RCC_PLLI2SInitTypeDef {
    // This PLL has its own input divider, so the I2S clock can be chosen apart from the system
    // clock: input / PLLI2SM * PLLI2SN / PLLI2SR.
    uint32_t PLLI2SM, PLLI2SN, PLLI2SR;
};
struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection;
    RCC_PLLI2SInitTypeDef PLLI2S;
    uint32_t RTCClockSelection;
};
#define RCC_OSCILLATORTYPE_NONE 0x0u
#define RCC_OSCILLATORTYPE_HSE 0x1u
#define RCC_OSCILLATORTYPE_HSI 0x2u
#define RCC_OSCILLATORTYPE_LSE 0x4u
#define RCC_OSCILLATORTYPE_LSI 0x8u
// Constants that stand for a register field carry the field's value, so
// the operations write them as they are.
#define RCC_HSE_OFF 0x0u
#define RCC_HSE_ON RCC_CR_HSEON
// Carries both bits because an external clock signal still needs the HSE input switched on. The
// chip accepts a change of HSEBYP only while HSE is off.
#define RCC_HSE_BYPASS (RCC_CR_HSEBYP | RCC_CR_HSEON)
#define RCC_HSI_OFF 0x0u
#define RCC_HSI_ON RCC_CR_HSION
#define RCC_HSICALIBRATION_DEFAULT 0x10u
#define RCC_LSI_OFF 0x0u
#define RCC_LSI_ON RCC_CSR_LSION
// Differs from RCC_PLL_OFF, so a zero-filled PLL structure does not read as a request to switch
// the PLL off.
#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF 0x1u
#define RCC_PLL_ON 0x2u
#define RCC_PLLSOURCE_HSI 0x0u
#define RCC_PLLSOURCE_HSE RCC_PLLCFGR_PLLSRC_HSE
// The PLL's P divider by its value (2, 4, 6, 8); PLLCFGR holds P / 2 - 1.
#define RCC_PLLP_DIV2 0x2u
// By the rule above, 4 is stored as 4 / 2 - 1 = 1, and 8 as 3. Unlike the neighbouring constants,
// these cannot be ORed into the register as they are.
#define RCC_PLLP_DIV4 0x4u
#define RCC_PLLP_DIV6 0x6u
#define RCC_PLLP_DIV8 0x8u
#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK 0x2u
#define RCC_CLOCKTYPE_PCLK1 0x4u
#define RCC_CLOCKTYPE_PCLK2 0x8u
#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE RCC_CFGR_SW_HSE
#define RCC_SYSCLKSOURCE_PLLCLK RCC_CFGR_SW_PLL
// AHB divider: CFGR HPRE field.
#define RCC_SYSCLK_DIV1 0x00000000u
#define RCC_SYSCLK_DIV2 0x00000080u
#define RCC_SYSCLK_DIV4 0x00000090u
// APB dividers: CFGR PPRE1 field (PPRE2 takes the same code 3 bits up).
#define RCC_HCLK_DIV1 0x00000000u
// For APB2 the same code moves up three bits: 0x1000 << 3 = 0x8000.
#define RCC_HCLK_DIV2 0x00001000u
#define RCC_HCLK_DIV4 0x00001400u
#define RCC_HCLK_DIV8 0x00001800u
#define RCC_HCLK_DIV16 0x00001C00u
// Wait states must suit HCLK. Raise them before the clock goes up and lower them only after it has
// come down, or the core fetches from flash faster than it can answer.
#define FLASH_LATENCY_0 0x0u
#define FLASH_LATENCY_1 0x1u
#define FLASH_LATENCY_2 0x2u
#define FLASH_LATENCY_3 0x3u
#define RCC_PERIPHCLK_I2S 0x1u
#define RCC_MCO1 0x0u
// MCO1 source and prescaler: CFGR MCO1 and MCO1PRE fields.
#define RCC_MCO1SOURCE_HSI 0x00000000u
#define RCC_MCO1SOURCE_LSE 0x00200000u
#define RCC_MCO1SOURCE_HSE 0x00400000u
#define RCC_MCO1SOURCE_PLLCLK 0x00600000u
#define RCC_MCODIV_1 0x00000000u
// The prescaler code is the divider plus 2, placed at bit 24: dividing by 2 is code 4, by 5 is
// code 7.
#define RCC_MCODIV_2 0x04000000u
#define RCC_MCODIV_3 0x05000000u
#define RCC_MCODIV_4 0x06000000u
#define RCC_MCODIV_5 0x07000000u
// Start-up and lock timeouts of the oscillators and PLLs, in ms.
#define HSE_STARTUP_TIMEOUT 100u
#define HSI_TIMEOUT_VALUE 2u
#define LSI_TIMEOUT_VALUE 2u
#define PLL_TIMEOUT_VALUE 2u
#define PLLI2S_TIMEOUT_VALUE 2u
#define CLOCKSWITCH_TIMEOUT_VALUE 5000u

// Comes before HAL_RCC_ClockConfig when the system is to run from the PLL, which must be locked
// before the switch. The chip does not let the PLL be turned off or reprogrammed while it drives
// the system clock.
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* init);
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* init, uint32_t flashLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* init);
void HAL_RCC_MCOConfig(uint32_t mco, uint32_t source, uint32_t divider);
void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef* clk, uint32_t* flashLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
// Not always the timers' clock: when the APB1 divider is not 1, its timers run at twice PCLK1.
// With HCLK at 100 MHz and a divider of 2, PCLK1 is 50 MHz but TIM2 counts from 100 MHz.
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// ---------------------------------------------------------------- DMA
enum HAL_DMA_StateTypeDef : uint8_t {
    // Being 0, it is also the state of a zero-filled handle. HAL_DMA_Start_IT accepts only READY,
    // so such a handle gets HAL_BUSY until HAL_DMA_Init has run.
    HAL_DMA_STATE_RESET = 0,
    HAL_DMA_STATE_READY = 1,
    // A normal transfer leaves this state at its complete interrupt. A circular one stays here
    // across its complete interrupts, until it is aborted or a transfer error stops it.
    HAL_DMA_STATE_BUSY = 2,
    // Set when EN still reads 1 after the stop limit, in HAL_DMA_Init or HAL_DMA_Abort. No
    // transfer can start until a later HAL_DMA_Init succeeds.
    HAL_DMA_STATE_TIMEOUT = 3,
    HAL_DMA_STATE_ERROR = 4,
    // Lasts from HAL_DMA_Abort_IT to the transfer-complete interrupt, and tells the handler to
    // treat that interrupt as the end of the abort rather than of the data.
    HAL_DMA_STATE_ABORT = 5,
};
struct DMA_InitTypeDef {
    // HAL_DMA_Init ORs these values into the registers without shifting them, so use the placed
    // DMA_ constants, not plain field numbers. The burst fields and FIFOThreshold are ignored
    // unless FIFOMode is DMA_FIFOMODE_ENABLE.
    uint32_t Channel, Direction, PeriphInc, MemInc, PeriphDataAlignment, MemDataAlignment, Mode,
        Priority, FIFOMode, FIFOThreshold, MemBurst, PeriphBurst;
};
// The interrupt handler works from this structure, so it must stay in place while a transfer runs.
// HAL_DMA_Init does not touch the callbacks; set them before the start.
struct DMA_HandleTypeDef {
    DMA_Stream_TypeDef* Instance;
    DMA_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_DMA_StateTypeDef State;
    void* Parent;
    // In normal mode State is already READY when this runs, so the callback may start the next
    // transfer. In circular mode State is still BUSY.
    void (*XferCpltCallback)(DMA_HandleTypeDef* hdma);
    // Checked at the start: if it is null, the half-transfer interrupt stays off for that
    // transfer, and setting the pointer later does not turn it on.
    void (*XferHalfCpltCallback)(DMA_HandleTypeDef* hdma);
    void (*XferM1CpltCallback)(DMA_HandleTypeDef* hdma);
    void (*XferM1HalfCpltCallback)(DMA_HandleTypeDef* hdma);
    // Called for whatever error is recorded in ErrorCode. Only a transfer error stops the stream
    // and returns State to READY; after a FIFO or direct mode error alone the handler does not
    // stop it.
    void (*XferErrorCallback)(DMA_HandleTypeDef* hdma);
    // Belongs to HAL_DMA_Abort_IT. The waiting HAL_DMA_Abort does not call it.
    void (*XferAbortCallback)(DMA_HandleTypeDef* hdma);
    // The handler ORs HAL_DMA_ERROR bits in, so several may be set at once. A successful start
    // clears them.
    volatile uint32_t ErrorCode;
    uint32_t StreamBaseAddress;
    // A bit position in the flag registers, not the stream's number: streams 0-3 give 0, 6, 16 and
    // 22, and 4-7 repeat them in the high register, so stream 6 gives 16. The interrupt handler
    // relies on it, so HAL_DMA_Init must run before the stream's interrupt is enabled.
    uint32_t StreamIndex;
};
#define HAL_DMA_ERROR_NONE 0x00u
#define HAL_DMA_ERROR_TE 0x01u       // transfer error
#define HAL_DMA_ERROR_FE 0x02u       // FIFO error
#define HAL_DMA_ERROR_DME 0x04u      // direct mode error
#define HAL_DMA_ERROR_TIMEOUT 0x20u  // the stream did not stop in time
#define HAL_DMA_ERROR_NO_XFER 0x80u  // abort with no transfer in progress
// Values of the DMA_InitTypeDef fields are the SxCR / SxFCR fields, placed.
#define DMA_CHANNEL_0 0x00000000u
// The channel number sits at bit 25: channel 5 is 5 << 25 = 0x0A000000.
#define DMA_CHANNEL_2 0x04000000u
#define DMA_CHANNEL_3 0x06000000u
#define DMA_CHANNEL_5 0x0A000000u
#define DMA_CHANNEL_6 0x0C000000u
#define DMA_PERIPH_TO_MEMORY 0x00000000u
// HAL_DMA_Start_IT reads this bit back from CR to decide which of its two addresses goes to PAR
// and which to M0AR.
#define DMA_MEMORY_TO_PERIPH 0x00000040u
#define DMA_PINC_DISABLE 0x0u
#define DMA_MINC_ENABLE 0x00000400u
#define DMA_PDATAALIGN_BYTE 0x0u
#define DMA_PDATAALIGN_HALFWORD 0x00000800u
#define DMA_PDATAALIGN_WORD 0x00001000u
#define DMA_MDATAALIGN_BYTE 0x0u
#define DMA_MDATAALIGN_HALFWORD 0x00002000u
#define DMA_MDATAALIGN_WORD 0x00004000u
#define DMA_NORMAL 0x0u
#define DMA_CIRCULAR 0x00000100u
#define DMA_PRIORITY_LOW 0x0u
#define DMA_PRIORITY_MEDIUM 0x00010000u
#define DMA_PRIORITY_HIGH 0x00020000u
#define DMA_PRIORITY_VERY_HIGH 0x00030000u
#define DMA_FIFOMODE_DISABLE 0x0u
#define DMA_FIFOMODE_ENABLE 0x4u
#define DMA_FIFO_THRESHOLD_HALFFULL 0x1u
#define DMA_FIFO_THRESHOLD_FULL 0x3u
#define DMA_MBURST_SINGLE 0x0u
#define DMA_PBURST_SINGLE 0x0u

// Does not check State: a running stream is stopped and set up anew. On HAL_TIMEOUT the new set-up
// has not been written.
HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma);
// Refuses a BUSY handle with HAL_BUSY, so a circular transfer must be aborted first. Callbacks and
// Parent stay as they were.
HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma);
// Addresses are 32 bits wide on the chip and pointers on the host: pass
// them as uintptr_t (HAL_Address).
using HAL_Address = uintptr_t;
// Returns once the stream is enabled, so the buffer must stay valid until completion or abort.
// dataLength counts items of the peripheral's width: 512 half-words are 1024 bytes. It must be 1
// to 65535; 0 or 65536 gives HAL_ERROR.
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, HAL_Address srcAddress, HAL_Address dstAddress,
                                   uint32_t dataLength);
// Turns the stream's interrupts off before stopping it, so the stop raises no callback, and
// returns after EN reads 0 or the limit has passed. With no transfer running it returns HAL_ERROR
// and replaces ErrorCode with HAL_DMA_ERROR_NO_XFER.
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma);
// HAL_OK means only that the stop was requested. The handle can be started again once
// HAL_DMA_IRQHandler has seen the transfer-complete flag and set READY.
HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma);
// Records errors first, then serves half, then complete, and calls the error callback last. If the
// half and complete flags are both pending, one call runs both callbacks in that order.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);


// ---------------------------------------------------------------- TIM
enum HAL_TIM_StateTypeDef : uint8_t {
    HAL_TIM_STATE_RESET = 0,
    HAL_TIM_STATE_READY = 1,
    HAL_TIM_STATE_BUSY = 2,
    HAL_TIM_STATE_TIMEOUT = 3,
    HAL_TIM_STATE_ERROR = 4,
};
enum HAL_TIM_ChannelStateTypeDef : uint8_t {
    HAL_TIM_CHANNEL_STATE_RESET = 0,
    HAL_TIM_CHANNEL_STATE_READY = 1,
    HAL_TIM_CHANNEL_STATE_BUSY = 2,
};
enum HAL_TIM_ActiveChannel : uint8_t {
    // These are one-bit flags and not TIM_CHANNEL values: channel 3 is 0x04 here but 0x8 there.
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00,
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08,
};
struct TIM_Base_InitTypeDef {
    // The hardware divides by Prescaler + 1 and counts Period + 1 steps: from 100 MHz, 99 and 999
    // give 1 MHz and then 1 kHz.
    uint32_t Prescaler, CounterMode, Period, ClockDivision, RepetitionCounter, AutoReloadPreload;
};
#define TIM_DMA_ID_UPDATE 0u
#define TIM_DMA_ID_CC1 1u
#define TIM_DMA_ID_CC2 2u
#define TIM_DMA_ID_CC3 3u
#define TIM_DMA_ID_CC4 4u
#define TIM_DMA_ID_COMMUTATION 5u
#define TIM_DMA_ID_TRIGGER 6u
struct TIM_HandleTypeDef {
    TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    HAL_TIM_ActiveChannel Channel;
    // Indexed by TIM_DMA_ID: slot 0 is the update request, slots 1 to 4 the channels.
    DMA_HandleTypeDef* hdma[7];
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
    volatile HAL_TIM_ChannelStateTypeDef ChannelState[4];
    volatile HAL_TIM_ChannelStateTypeDef ChannelNState[4];
};
struct TIM_ClockConfigTypeDef {
    uint32_t ClockSource, ClockPolarity, ClockPrescaler, ClockFilter;
};
struct TIM_MasterConfigTypeDef {
    uint32_t MasterOutputTrigger, MasterSlaveMode;
};
struct TIM_IC_InitTypeDef {
    uint32_t ICPolarity, ICSelection, ICPrescaler, ICFilter;
};
struct TIM_OC_InitTypeDef {
    uint32_t OCMode, Pulse, OCPolarity, OCNPolarity, OCFastMode, OCIdleState, OCNIdleState;
};
// Channel values are bit offsets into CCER, four bits per channel, so TIM_CCx_ENABLE <<
// TIM_CHANNEL_3 is 0x100. Divide by 4 to index a four-entry array.
#define TIM_CHANNEL_1 0x0u
#define TIM_CHANNEL_2 0x4u
#define TIM_CHANNEL_3 0x8u
#define TIM_CHANNEL_4 0xCu
#define TIM_CCx_ENABLE 0x1u
#define TIM_CCx_DISABLE 0x0u
#define TIM_COUNTERMODE_UP 0x0u
#define TIM_CLOCKDIVISION_DIV1 0x0u
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x0u
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE
#define TIM_CLOCKSOURCE_INTERNAL 0x00001000u
#define TIM_TRGO_RESET 0x0u
#define TIM_TRGO_ENABLE 0x10u
#define TIM_TRGO_UPDATE 0x20u
#define TIM_MASTERSLAVEMODE_DISABLE 0x0u
#define TIM_MASTERSLAVEMODE_ENABLE 0x80u
// The trigger only starts the counter; it does not reset or stop it.
#define TIM_SLAVEMODE_TRIGGER 0x6u
#define TIM_INPUTCHANNELPOLARITY_RISING 0x0u
#define TIM_INPUTCHANNELPOLARITY_FALLING TIM_CCER_CC1P
#define TIM_INPUTCHANNELPOLARITY_BOTHEDGE (TIM_CCER_CC1P | TIM_CCER_CC1NP)
#define TIM_ICSELECTION_DIRECTTI 0x1u
#define TIM_ICPSC_DIV1 0x0u
// When counting up, PWM1 is active while the counter is below Pulse: Period 999 and Pulse 250 give
// 25 %. PWM2 is the inverse, 75 %.
#define TIM_OCMODE_PWM1 0x60u
#define TIM_OCMODE_PWM2 0x70u
#define TIM_OCPOLARITY_HIGH 0x0u
#define TIM_OCPOLARITY_LOW 0x2u
#define TIM_OCNPOLARITY_HIGH 0x0u
#define TIM_OCFAST_DISABLE 0x0u
#define TIM_OCFAST_ENABLE 0x4u
#define TIM_OCIDLESTATE_RESET 0x0u
#define TIM_OCNIDLESTATE_RESET 0x0u

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, const TIM_ClockConfigTypeDef* config);
HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_IC_InitTypeDef* config,
                                           uint32_t channel);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                            uint32_t channel);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* config);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);
void TIM_CCxChannelCmd(TIM_TypeDef* tim, uint32_t channel, uint32_t channelState);
// This and the next two have the signature of the DMA handle's callbacks, so they can be installed
// there. The stream must be linked to its timer first, as Parent is the only way back to it.
void TIM_DMACaptureCplt(DMA_HandleTypeDef* hdma);
void TIM_DMACaptureHalfCplt(DMA_HandleTypeDef* hdma);
void TIM_DMAError(DMA_HandleTypeDef* hdma);
// Board hooks and callbacks (weak defaults in the HAL do nothing).
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);
// One function serves every timer, so compare htim->Instance before acting.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_IC_CaptureHalfCpltCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_ErrorCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef* htim);

// ---------------------------------------------------------------- I2S
enum HAL_I2S_StateTypeDef : uint8_t {
    HAL_I2S_STATE_RESET = 0,
    HAL_I2S_STATE_READY = 1,
    HAL_I2S_STATE_BUSY = 2,
    HAL_I2S_STATE_BUSY_TX = 3,
    HAL_I2S_STATE_ERROR = 7,
};
struct I2S_InitTypeDef {
    uint32_t Mode, Standard, DataFormat, MCLKOutput, AudioFreq, CPOL, ClockSource, FullDuplexMode;
};
struct I2S_HandleTypeDef {
    SPI_TypeDef* Instance;
    I2S_InitTypeDef Init;
    uint16_t* pTxBuffPtr;
    // A 24- or 32-bit item takes two half-word transfers and the DMA count has 16 bits, so such a
    // transfer is limited to 32767 items.
    volatile uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    DMA_HandleTypeDef* hdmatx;
    DMA_HandleTypeDef* hdmarx;
    HAL_LockTypeDef Lock;
    volatile HAL_I2S_StateTypeDef State;
    volatile uint32_t ErrorCode;
};
#define I2S_MODE_MASTER_TX 0x00000200u
#define I2S_STANDARD_MSB 0x00000010u
#define I2S_STANDARD_LSB 0x00000020u
#define I2S_DATAFORMAT_16B 0x0u
// Bit 0 selects a 32-bit channel frame and the bits above it the data length, so 24-bit data is 1
// << 1 | 1 = 3 and 32-bit data 2 << 1 | 1 = 5.
#define I2S_DATAFORMAT_16B_EXTENDED 0x1u
#define I2S_DATAFORMAT_24B 0x3u
#define I2S_DATAFORMAT_32B 0x5u
#define I2S_MCLKOUTPUT_DISABLE 0x0u
#define I2S_MCLKOUTPUT_ENABLE 0x00000200u
#define I2S_AUDIOFREQ_8K 8000u
#define I2S_CPOL_LOW 0x0u
#define I2S_CLOCK_PLL 0x0u
#define I2S_FULLDUPLEXMODE_DISABLE 0x0u
#define I2S_FULLDUPLEXMODE_ENABLE 0x1u

HAL_StatusTypeDef HAL_I2S_Init(I2S_HandleTypeDef* hi2s);
// Size counts data items: half-words for 16-bit data, 32-bit words (two
// half-word transfers each) for 24- and 32-bit data.
HAL_StatusTypeDef HAL_I2S_Transmit_DMA(I2S_HandleTypeDef* hi2s, uint16_t* data, uint16_t size);
void HAL_I2S_MspInit(I2S_HandleTypeDef* hi2s);
// With a circular stream, the first half of the buffer may be refilled from here while the second
// half plays; HAL_I2S_TxCpltCallback marks the reverse. Each refill must end before the stream
// comes round to that half.
void HAL_I2S_TxHalfCpltCallback(I2S_HandleTypeDef* hi2s);
void HAL_I2S_TxCpltCallback(I2S_HandleTypeDef* hi2s);
void HAL_I2S_ErrorCallback(I2S_HandleTypeDef* hi2s);

// ---------------------------------------------------------------- UART
enum HAL_UART_StateTypeDef : uint8_t {
    HAL_UART_STATE_RESET = 0x00,
    HAL_UART_STATE_READY = 0x20,
    HAL_UART_STATE_BUSY = 0x24,
    HAL_UART_STATE_BUSY_TX = 0x21,
    HAL_UART_STATE_BUSY_RX = 0x22,
};
struct UART_InitTypeDef {
    uint32_t BaudRate, WordLength, StopBits, Parity, Mode, HwFlowCtl, OverSampling;
};
struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    const uint8_t* pTxBuffPtr;
    uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    uint8_t* pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    DMA_HandleTypeDef* hdmatx;
    DMA_HandleTypeDef* hdmarx;
    HAL_LockTypeDef Lock;
    // Kept apart from RxState so that a transmission can run while DMA reception goes on.
    volatile HAL_UART_StateTypeDef gState;
    volatile HAL_UART_StateTypeDef RxState;
    volatile uint32_t ErrorCode;
};
#define UART_WORDLENGTH_8B 0x0u
#define UART_STOPBITS_1 0x0u
#define UART_PARITY_NONE 0x0u
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0u
#define UART_OVERSAMPLING_16 0x0u

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout);
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size);
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);

// ---------------------------------------------------------------- IWDG
struct IWDG_InitTypeDef {
    // The timeout is (Reload + 1) * divider / LSI clock: at a nominal 32 kHz, divider 64 and
    // Reload 999 give 2 s. Reload has 12 bits, at most 4095.
    uint32_t Prescaler, Reload;
};
struct IWDG_HandleTypeDef {
    IWDG_TypeDef* Instance;
    IWDG_InitTypeDef Init;
};
// The code is a power of two step: the divider is 4 << code, so code 4 means 64.
#define IWDG_PRESCALER_4 0x0u
#define IWDG_PRESCALER_8 0x1u
#define IWDG_PRESCALER_16 0x2u
#define IWDG_PRESCALER_32 0x3u
#define IWDG_PRESCALER_64 0x4u

// Once started, the watchdog cannot be stopped by software, so HAL_IWDG_Refresh must be called
// within each timeout from then on.
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg);
