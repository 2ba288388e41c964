// Exception and interrupt handlers, the entries of the vector table.
#pragma once

extern "C" {
// The handler definitions carry no linkage of their own and take C linkage from these
// declarations; a handler left out here would get a mangled name that the vector table does not
// reference.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void SysTick_Handler(void);
void EXTI4_IRQHandler(void);
void DMA1_Stream4_IRQHandler(void);
void DMA1_Stream5_IRQHandler(void);
void DMA1_Stream6_IRQHandler(void);
void TIM1_TRG_COM_TIM11_IRQHandler(void);
void DMA1_Stream7_IRQHandler(void);
void DMA2_Stream1_IRQHandler(void);
void DMA2_Stream2_IRQHandler(void);
void DMA2_Stream6_IRQHandler(void);
}
