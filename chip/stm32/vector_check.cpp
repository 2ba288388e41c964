// An image that checks the STM32F411 vector table itself: every interrupt
// handler of the chip defined, each a function of its own, so that
// scripts/check-elf.sh can see each one at its position (the firmware
// defines only those it uses; the rest stay Default_Handler).
#include <cstdint>

volatile uint32_t lastHandler;
uint32_t SystemCoreClock = 16000000u;

void SystemInit(void) {}

#define HANDLER(name) \
    extern "C" void name(void) { lastHandler = __LINE__; }

HANDLER(NMI_Handler)
HANDLER(HardFault_Handler)
HANDLER(MemManage_Handler)
HANDLER(BusFault_Handler)
HANDLER(UsageFault_Handler)
HANDLER(SVC_Handler)
HANDLER(DebugMon_Handler)
HANDLER(PendSV_Handler)
HANDLER(SysTick_Handler)
HANDLER(WWDG_IRQHandler)
HANDLER(PVD_IRQHandler)
HANDLER(TAMP_STAMP_IRQHandler)
HANDLER(RTC_WKUP_IRQHandler)
HANDLER(FLASH_IRQHandler)
HANDLER(RCC_IRQHandler)
HANDLER(EXTI0_IRQHandler)
HANDLER(EXTI1_IRQHandler)
HANDLER(EXTI2_IRQHandler)
HANDLER(EXTI3_IRQHandler)
HANDLER(EXTI4_IRQHandler)
HANDLER(DMA1_Stream0_IRQHandler)
HANDLER(DMA1_Stream1_IRQHandler)
HANDLER(DMA1_Stream2_IRQHandler)
HANDLER(DMA1_Stream3_IRQHandler)
HANDLER(DMA1_Stream4_IRQHandler)
HANDLER(DMA1_Stream5_IRQHandler)
HANDLER(DMA1_Stream6_IRQHandler)
HANDLER(ADC_IRQHandler)
HANDLER(EXTI9_5_IRQHandler)
HANDLER(TIM1_BRK_TIM9_IRQHandler)
HANDLER(TIM1_UP_TIM10_IRQHandler)
HANDLER(TIM1_TRG_COM_TIM11_IRQHandler)
HANDLER(TIM1_CC_IRQHandler)
HANDLER(TIM2_IRQHandler)
HANDLER(TIM3_IRQHandler)
HANDLER(TIM4_IRQHandler)
HANDLER(I2C1_EV_IRQHandler)
HANDLER(I2C1_ER_IRQHandler)
HANDLER(I2C2_EV_IRQHandler)
HANDLER(I2C2_ER_IRQHandler)
HANDLER(SPI1_IRQHandler)
HANDLER(SPI2_IRQHandler)
HANDLER(USART1_IRQHandler)
HANDLER(USART2_IRQHandler)
HANDLER(EXTI15_10_IRQHandler)
HANDLER(RTC_Alarm_IRQHandler)
HANDLER(OTG_FS_WKUP_IRQHandler)
HANDLER(DMA1_Stream7_IRQHandler)
HANDLER(SDIO_IRQHandler)
HANDLER(TIM5_IRQHandler)
HANDLER(SPI3_IRQHandler)
HANDLER(DMA2_Stream0_IRQHandler)
HANDLER(DMA2_Stream1_IRQHandler)
HANDLER(DMA2_Stream2_IRQHandler)
HANDLER(DMA2_Stream3_IRQHandler)
HANDLER(DMA2_Stream4_IRQHandler)
HANDLER(OTG_FS_IRQHandler)
HANDLER(DMA2_Stream5_IRQHandler)
HANDLER(DMA2_Stream6_IRQHandler)
HANDLER(DMA2_Stream7_IRQHandler)
HANDLER(USART6_IRQHandler)
HANDLER(I2C3_EV_IRQHandler)
HANDLER(I2C3_ER_IRQHandler)
HANDLER(FPU_IRQHandler)
HANDLER(SPI4_IRQHandler)
HANDLER(SPI5_IRQHandler)

int main(void) {
    for (;;) {
    }
}
