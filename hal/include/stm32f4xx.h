// STM32F411 register blocks that the firmware touches directly, with the
// reference manual's register and bit names.  On the host each block is a
// plain struct that the peripheral models read at the moment it matters
// (a capture checks CC1DE, the ring index comes from NDTR).
#pragma once

#include <cstdint>

#include "core_cm4.h"
#include "stm32f4xx_irq.h"

#define HSE_VALUE 10000000u
#define HSI_VALUE 16000000u
#define LSI_VALUE 32000u

struct GPIO_TypeDef {
    volatile uint32_t MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFR[2];
};

struct TIM_TypeDef {
    volatile uint32_t CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
    volatile uint32_t CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR, OR;
};
#define TIM_CR1_CEN (1u << 0)
#define TIM_CR1_ARPE (1u << 7)
#define TIM_SMCR_SMS (7u << 0)
#define TIM_DIER_UIE (1u << 0)
#define TIM_DIER_CC1IE (1u << 1)
#define TIM_DIER_CC2IE (1u << 2)
#define TIM_DIER_CC1DE (1u << 9)
#define TIM_DIER_CC2DE (1u << 10)
#define TIM_DIER_CC3DE (1u << 11)
#define TIM_DIER_CC4DE (1u << 12)
#define TIM_SR_UIF (1u << 0)
#define TIM_EGR_UG (1u << 0)
#define TIM_CCER_CC1E (1u << 0)
#define TIM_CCER_CC2E (1u << 4)
#define TIM_CCER_CC3E (1u << 8)
#define TIM_CCER_CC4E (1u << 12)

struct DMA_Stream_TypeDef {
    volatile uint32_t CR, NDTR, PAR, M0AR, M1AR, FCR;
};
#define DMA_SxCR_EN (1u << 0)
#define DMA_SxCR_TCIE (1u << 4)
#define DMA_SxCR_HTIE (1u << 3)
#define DMA_SxCR_CIRC (1u << 8)

struct USART_TypeDef {
    volatile uint32_t SR, DR, BRR, CR1, CR2, CR3, GTPR;
};
#define USART_SR_PE (1u << 0)
#define USART_SR_FE (1u << 1)
#define USART_SR_NE (1u << 2)
#define USART_SR_ORE (1u << 3)
#define USART_SR_RXNE (1u << 5)
#define USART_SR_TC (1u << 6)
#define USART_SR_TXE (1u << 7)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_UE (1u << 13)
#define USART_CR3_EIE (1u << 0)
#define USART_CR3_DMAR (1u << 6)
#define USART_CR3_DMAT (1u << 7)

struct SPI_TypeDef {
    volatile uint32_t CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR, I2SCFGR, I2SPR;
};

struct IWDG_TypeDef {
    volatile uint32_t KR, PR, RLR, SR;
};

struct RCC_TypeDef {
    volatile uint32_t CR, PLLCFGR, CFGR, CIR, AHB1RSTR, AHB2RSTR, RESERVED0[2], APB1RSTR, APB2RSTR,
        RESERVED1[2], AHB1ENR, AHB2ENR, RESERVED2[2], APB1ENR, APB2ENR, RESERVED3[2], AHB1LPENR,
        AHB2LPENR, RESERVED4[2], APB1LPENR, APB2LPENR, RESERVED5[2], BDCR, CSR, RESERVED6[2], SSCGR,
        PLLI2SCFGR, RESERVED7, DCKCFGR;
};
#define RCC_CFGR_SW (3u << 0)
#define RCC_CFGR_SWS (3u << 2)
#define RCC_CFGR_SWS_HSI (0u << 2)
#define RCC_CFGR_SWS_HSE (1u << 2)
#define RCC_CFGR_SWS_PLL (2u << 2)
#define RCC_CR_HSION (1u << 0)
#define RCC_CR_HSIRDY (1u << 1)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)
#define RCC_CSR_LSION (1u << 0)
#define RCC_CSR_LSIRDY (1u << 1)
#define RCC_CSR_IWDGRSTF (1u << 29)
#define RCC_CSR_PORRSTF (1u << 27)

// The register blocks of this chip, owned by the peripheral models.
extern GPIO_TypeDef hostGPIOA, hostGPIOB, hostGPIOC, hostGPIOH;
extern TIM_TypeDef hostTIM2, hostTIM3, hostTIM11;
extern DMA_Stream_TypeDef hostDMA1_Stream[8], hostDMA2_Stream[8];
extern USART_TypeDef hostUSART2, hostUSART6;
extern SPI_TypeDef hostSPI1, hostSPI2;
extern IWDG_TypeDef hostIWDG;
extern RCC_TypeDef hostRCC;

#define GPIOA (&hostGPIOA)
#define GPIOB (&hostGPIOB)
#define GPIOC (&hostGPIOC)
#define GPIOH (&hostGPIOH)
#define TIM2 (&hostTIM2)
#define TIM3 (&hostTIM3)
#define TIM11 (&hostTIM11)
#define DMA1_Stream0 (&hostDMA1_Stream[0])
#define DMA1_Stream1 (&hostDMA1_Stream[1])
#define DMA1_Stream2 (&hostDMA1_Stream[2])
#define DMA1_Stream3 (&hostDMA1_Stream[3])
#define DMA1_Stream4 (&hostDMA1_Stream[4])
#define DMA1_Stream5 (&hostDMA1_Stream[5])
#define DMA1_Stream6 (&hostDMA1_Stream[6])
#define DMA1_Stream7 (&hostDMA1_Stream[7])
#define DMA2_Stream0 (&hostDMA2_Stream[0])
#define DMA2_Stream1 (&hostDMA2_Stream[1])
#define DMA2_Stream2 (&hostDMA2_Stream[2])
#define DMA2_Stream3 (&hostDMA2_Stream[3])
#define DMA2_Stream4 (&hostDMA2_Stream[4])
#define DMA2_Stream5 (&hostDMA2_Stream[5])
#define DMA2_Stream6 (&hostDMA2_Stream[6])
#define DMA2_Stream7 (&hostDMA2_Stream[7])
#define USART2 (&hostUSART2)
#define USART6 (&hostUSART6)
#define SPI1 (&hostSPI1)
#define SPI2 (&hostSPI2)
#define IWDG (&hostIWDG)
#define RCC (&hostRCC)

// The core clock in Hz; 16 MHz (HSI) until the switch to the PLL.
extern uint32_t SystemCoreClock;
void SystemInit(void);
void SystemCoreClockUpdate(void);
