// The link task.
#include "gnss/task_uart.h"

#include "cmsis_os.h"
#include "gnss/uart.h"
#include "stm32f4xx.h"

// Polls between the start (or the last burst) and the next burst: the
// receiver needs some seconds after power-up before it takes commands.
#define BURST_AFTER_POLLS 10000u
// The configuration goes out twice, in case the first burst met a receiver
// still starting up.
#define BURST_COUNT 2u

// The receiver's configuration: CASIC and MediaTek families both, since
// either kind of module may be fitted; each ignores the other's commands.
static void sendConfigurationBurst(void) {
    sendPCAS03_SetNMEA();
    sendPCAS04_SetSatellites(1, 1, 0);
    sendPMTK256_SetTimingProductMode(0);
    sendPMTK313_SetSBAS(0);
    sendPMTK286_SetAIC(0);
    sendPMTK314_SetNMEA();
    sendPMTK353_SetGNSS(1, 1, 1, 1, 1);
    sendPMTK352_SetStopQZSS(0);
}

void TaskUart(void const* argument) {
    (void)argument;
    static uint16_t cnt;
    static uint8_t pmtkCnt;

    initUartRxBuffer(&huart2);

    // Starting DMA reception enables the line error interrupts (parity, and
    // framing/noise/overrun).  Their handling would end the reception, and
    // the ring is never restarted; with them off an errored byte simply
    // enters the ring, and its sentence fails the checksum.
    // Each a read-modify-write of the one bit.
    USART2->CR1 = USART2->CR1 & ~USART_CR1_PEIE;
    USART6->CR1 = USART6->CR1 & ~USART_CR1_PEIE;
    USART2->CR3 = USART2->CR3 & ~USART_CR3_EIE;
    USART6->CR3 = USART6->CR3 & ~USART_CR3_EIE;

    for (;;) {
        if (cnt > BURST_AFTER_POLLS && pmtkCnt < BURST_COUNT) {
            sendConfigurationBurst();
            cnt = 0;
            pmtkCnt++;
        }
        checkUartRxData();
        cnt++;
        osDelay(1);
    }
}
