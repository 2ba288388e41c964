// Start-up: clock tree, peripherals, watchdog, the six tasks and the
// kernel; and the heartbeat task that keeps the watchdog fed.
#include "platform/main.h"

#include <cstdio>

#include "discipline/pll_state.h"
#include "discipline/task_pll.h"
#include "display/task_clock.h"
#include "display/task_sc1602.h"
#include "gnss/task_uart.h"
#include "sensor/task_bme280.h"
#include "stm32f4xx.h"

TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim3;
I2S_HandleTypeDef hi2s1;
I2S_HandleTypeDef hi2s2;
UART_HandleTypeDef huart2;
UART_HandleTypeDef huart6;
IWDG_HandleTypeDef hiwdg;
DMA_HandleTypeDef hdma_tim2_ch1;
DMA_HandleTypeDef hdma_tim2_ch2_ch4;
DMA_HandleTypeDef hdma_spi1_tx;
DMA_HandleTypeDef hdma_spi2_tx;
DMA_HandleTypeDef hdma_usart2_rx;
DMA_HandleTypeDef hdma_usart6_rx;
DMA_HandleTypeDef hdma_usart6_tx;

osThreadId defaultTaskHandle;
osThreadId uartTaskHandle;
osThreadId clockTaskHandle;
osThreadId sc1602TaskHandle;
osThreadId pllTaskHandle;
osThreadId bme280TaskHandle;

// The thread table, in creation order.  Stacks and control blocks come
// from the kernel heap.
osThreadDef(defaultTask, StartDefaultTask, osPriorityNormal, 0, 128);
osThreadDef(uartTask, TaskUart, osPriorityNormal, 0, 1024);
osThreadDef(clockTask, TaskClock, osPriorityNormal, 0, 512);
osThreadDef(sc1602Task, TaskSc1602, osPriorityNormal, 0, 512);
osThreadDef(pllTask, TaskPll, osPriorityNormal, 0, 512);
osThreadDef(bme280Task, TaskBme280, osPriorityNormal, 0, 256);

static void initGpio(void);
static void initDma(void);
static void initTim2(void);
static void initI2s1(void);
static void initUsart2(void);
static void initTim3(void);
static void initI2s2(void);
static void initUsart6(void);
static void initIwdg(void);

int main(void) {
    HAL_Init();
    SystemClock_Config();

    initGpio();
    initDma();
    initTim2();
    initI2s1();
    initUsart2();
    initTim3();
    initI2s2();
    initUsart6();
    initIwdg();

    // Every character of printf, putchar and puts goes to the console at
    // once; the library then needs no stream buffer either.
    setbuf(stdout, NULL);

    defaultTaskHandle = osThreadCreate(osThread(defaultTask), NULL);
    uartTaskHandle = osThreadCreate(osThread(uartTask), NULL);
    clockTaskHandle = osThreadCreate(osThread(clockTask), NULL);
    sc1602TaskHandle = osThreadCreate(osThread(sc1602Task), NULL);
    pllTaskHandle = osThreadCreate(osThread(pllTask), NULL);
    bme280TaskHandle = osThreadCreate(osThread(bme280Task), NULL);

    osKernelStart();

    for (;;) {
    }
}

// 10 MHz from the disciplined oscillator on OSC_IN (HSE bypass), PLL to a
// 100 MHz system clock, PLLI2S to 149 MHz for both DACs, 100 MHz on MCO1.
// Without the reference the HSE never gets ready, the switch to the PLL
// is refused and the core stays on HSI; the heartbeat task sees that.
void SystemClock_Config(void) {
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    RCC_PeriphCLKInitTypeDef periph = {};

    __HAL_RCC_PWR_CLK_ENABLE();
    __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSI;
    osc.HSEState = RCC_HSE_BYPASS;
    osc.LSIState = RCC_LSI_ON;
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLM = 5;
    osc.PLL.PLLN = 100;
    osc.PLL.PLLP = RCC_PLLP_DIV2;
    osc.PLL.PLLQ = 4;
    HAL_RCC_OscConfig(&osc);

    clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
    clk.APB1CLKDivider = RCC_HCLK_DIV2;
    clk.APB2CLKDivider = RCC_HCLK_DIV1;
    HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3);

    periph.PeriphClockSelection = RCC_PERIPHCLK_I2S;
    periph.PLLI2S.PLLI2SM = 5;
    periph.PLLI2S.PLLI2SN = 149;
    periph.PLLI2S.PLLI2SR = 2;
    HAL_RCCEx_PeriphCLKConfig(&periph);

    HAL_RCC_MCOConfig(RCC_MCO1, RCC_MCO1SOURCE_PLLCLK, RCC_MCODIV_1);
}

// Pins that are not owned by a peripheral driver: LED, spare output, the
// two software bus pairs (open drain, released), and the PPS edge input.
static void initGpio(void) {
    GPIO_InitTypeDef pin = {};

    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOH_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Start levels first, so that the pins come up at them: the LED lit.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_9 | GPIO_PIN_10, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2 | GPIO_PIN_8 | GPIO_PIN_9, GPIO_PIN_SET);

    pin.Pin = GPIO_PIN_13;
    pin.Mode = GPIO_MODE_OUTPUT_OD;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOC, &pin);

    pin.Pin = GPIO_PIN_2;
    pin.Mode = GPIO_MODE_OUTPUT_OD;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOB, &pin);

    pin.Pin = GPIO_PIN_8;
    pin.Mode = GPIO_MODE_AF_PP;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
    pin.Alternate = GPIO_AF0_MCO;
    HAL_GPIO_Init(GPIOA, &pin);

    pin.Pin = GPIO_PIN_9 | GPIO_PIN_10;
    pin.Mode = GPIO_MODE_OUTPUT_OD;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_HIGH;
    pin.Alternate = 0;
    HAL_GPIO_Init(GPIOA, &pin);

    pin.Pin = GPIO_PIN_4;
    pin.Mode = GPIO_MODE_IT_RISING;
    pin.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &pin);

    pin.Pin = GPIO_PIN_8 | GPIO_PIN_9;
    pin.Mode = GPIO_MODE_OUTPUT_OD;
    pin.Pull = GPIO_NOPULL;
    pin.Speed = GPIO_SPEED_FREQ_HIGH;
    HAL_GPIO_Init(GPIOB, &pin);

    // The PPS edge may arrive before the tasks exist; its callback copes.
    HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(EXTI4_IRQn);
}

// Every stream in use interrupts at 5, the kernel's highest level for
// interrupt-safe calls.
static void initDma(void) {
    __HAL_RCC_DMA1_CLK_ENABLE();
    __HAL_RCC_DMA2_CLK_ENABLE();

    const IRQn_Type streams[] = {DMA1_Stream4_IRQn, DMA1_Stream5_IRQn, DMA1_Stream6_IRQn, DMA1_Stream7_IRQn,
                                 DMA2_Stream1_IRQn, DMA2_Stream2_IRQn, DMA2_Stream6_IRQn};
    for (IRQn_Type irq : streams) {
        HAL_NVIC_SetPriority(irq, 5, 0);
        HAL_NVIC_EnableIRQ(irq);
    }
}

// Free-running 32-bit capture timer: channel 1 the local pulse, channel 2
// the PPS, both rising edges, captured by DMA only.
static void initTim2(void) {
    TIM_ClockConfigTypeDef clock = {};
    TIM_MasterConfigTypeDef master = {};
    TIM_IC_InitTypeDef ic = {};

    htim2.Instance = TIM2;
    htim2.Init.Prescaler = 0;
    htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim2.Init.Period = 0xFFFFFFFFu;
    htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim2.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    HAL_TIM_Base_Init(&htim2);

    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    HAL_TIM_ConfigClockSource(&htim2, &clock);
    HAL_TIM_IC_Init(&htim2);

    master.MasterOutputTrigger = TIM_TRGO_RESET;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    HAL_TIMEx_MasterConfigSynchronization(&htim2, &master);

    ic.ICPolarity = TIM_INPUTCHANNELPOLARITY_RISING;
    ic.ICSelection = TIM_ICSELECTION_DIRECTTI;
    ic.ICPrescaler = TIM_ICPSC_DIV1;
    ic.ICFilter = 0;
    HAL_TIM_IC_ConfigChannel(&htim2, &ic, TIM_CHANNEL_1);
    HAL_TIM_IC_ConfigChannel(&htim2, &ic, TIM_CHANNEL_2);
}

static void initI2s1(void) {
    hi2s1.Instance = SPI1;
    hi2s1.Init.Mode = I2S_MODE_MASTER_TX;
    hi2s1.Init.Standard = I2S_STANDARD_LSB;
    hi2s1.Init.DataFormat = I2S_DATAFORMAT_16B_EXTENDED;
    hi2s1.Init.MCLKOutput = I2S_MCLKOUTPUT_DISABLE;
    hi2s1.Init.AudioFreq = I2S_AUDIOFREQ_8K;
    hi2s1.Init.CPOL = I2S_CPOL_LOW;
    hi2s1.Init.ClockSource = I2S_CLOCK_PLL;
    hi2s1.Init.FullDuplexMode = I2S_FULLDUPLEXMODE_DISABLE;
    HAL_I2S_Init(&hi2s1);
}

static void initUsart2(void) {
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 9600;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    HAL_UART_Init(&huart2);
}

// 1 Hz pulse: 10 kHz count rate, 10000 counts per period; PWM mode 2 with
// low polarity and a compare value of 4999 puts a rising edge at every
// counter wrap.
static void initTim3(void) {
    TIM_ClockConfigTypeDef clock = {};
    TIM_MasterConfigTypeDef master = {};
    TIM_OC_InitTypeDef oc = {};

    htim3.Instance = TIM3;
    htim3.Init.Prescaler = 9999;
    htim3.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim3.Init.Period = 9999;
    htim3.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim3.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    HAL_TIM_Base_Init(&htim3);

    clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
    HAL_TIM_ConfigClockSource(&htim3, &clock);
    HAL_TIM_PWM_Init(&htim3);

    master.MasterOutputTrigger = TIM_TRGO_ENABLE;
    master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    HAL_TIMEx_MasterConfigSynchronization(&htim3, &master);

    oc.OCMode = TIM_OCMODE_PWM2;
    oc.Pulse = 4999;
    oc.OCPolarity = TIM_OCPOLARITY_LOW;
    oc.OCFastMode = TIM_OCFAST_ENABLE;
    HAL_TIM_PWM_ConfigChannel(&htim3, &oc, TIM_CHANNEL_2);

    HAL_TIM_MspPostInit(&htim3);
}

static void initI2s2(void) {
    hi2s2.Instance = SPI2;
    hi2s2.Init.Mode = I2S_MODE_MASTER_TX;
    hi2s2.Init.Standard = I2S_STANDARD_MSB;
    hi2s2.Init.DataFormat = I2S_DATAFORMAT_24B;
    hi2s2.Init.MCLKOutput = I2S_MCLKOUTPUT_ENABLE;
    hi2s2.Init.AudioFreq = I2S_AUDIOFREQ_8K;
    hi2s2.Init.CPOL = I2S_CPOL_LOW;
    hi2s2.Init.ClockSource = I2S_CLOCK_PLL;
    hi2s2.Init.FullDuplexMode = I2S_FULLDUPLEXMODE_ENABLE;
    HAL_I2S_Init(&hi2s2);
}

static void initUsart6(void) {
    huart6.Instance = USART6;
    huart6.Init.BaudRate = 115200;
    huart6.Init.WordLength = UART_WORDLENGTH_8B;
    huart6.Init.StopBits = UART_STOPBITS_1;
    huart6.Init.Parity = UART_PARITY_NONE;
    huart6.Init.Mode = UART_MODE_TX_RX;
    huart6.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart6.Init.OverSampling = UART_OVERSAMPLING_16;
    HAL_UART_Init(&huart6);
}

// About 1.5 s: LSI 32 kHz / 32 = 1000 counts a second, 1500 counts.
static void initIwdg(void) {
    hiwdg.Instance = IWDG;
    hiwdg.Init.Prescaler = IWDG_PRESCALER_32;
    hiwdg.Init.Reload = 1500;
    HAL_IWDG_Init(&hiwdg);
}

// ---------------------------------------------------------------- heartbeat

// Passes without a PPS notification after which the PPS counts as lost
// (about 2.3 s) and after which the LED blinks (about 4.1 s); a pass lasts
// 2 ms without a notification.
#define PPS_LOSS_PASSES 1100u
#define PPS_BLINK_PASSES 2000u

void StartDefaultTask(void const* argument) {
    (void)argument;
    uint32_t passes = 0;

    for (;;) {
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2, GPIO_PIN_SET);
        const uint32_t sws = RCC->CFGR & RCC_CFGR_SWS;
        passes++;
        if (sws == RCC_CFGR_SWS_HSI) {
            // No reference at power-up: the core never left HSI.  Stop
            // feeding the watchdog; its reset retries the clock set-up.
            for (;;) {
                HAL_GPIO_TogglePin(GPIOC, GPIO_PIN_13);
                osDelay(100);
            }
        }
        HAL_IWDG_Refresh(&hiwdg);

        if (ulTaskNotifyTake(pdTRUE, 1) != 0) {
            // The PPS interrupt lit the LED at the edge; keep it lit 100 ms.
            HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_RESET);
            gpsdoStatus.ppsOk = 1;
            osDelay(100);
            HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
            passes = 0;
        } else if (passes > PPS_LOSS_PASSES) {
            gpsdoStatus.ppsOk = 0;
            if (passes > PPS_BLINK_PASSES) {
                HAL_GPIO_TogglePin(GPIOC, GPIO_PIN_13);
                osDelay(1000);
            }
        }
        osDelay(1);
    }
}

// ---------------------------------------------------------------- hooks

// The HAL's millisecond tick runs on TIM11; no other timer interrupts.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM11) {
        HAL_IncTick();
    }
}

void Error_Handler(void) {}
