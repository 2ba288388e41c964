// GPIO: pin configuration, reads and writes, and the EXTI lines of the
// pins configured for an external interrupt.

#include "stm32f4xx_hal.h"

namespace {
// Fields of GPIO_InitTypeDef::Mode beyond the MODER code (bits 1:0).
constexpr uint32_t kModeMask = 0x3u;
constexpr uint32_t kOutputTypeBit = 0x10u;      // open drain
constexpr uint32_t kExtiMode = 0x10000000u;     // an EXTI line for the pin
constexpr uint32_t kExtiInterrupt = 0x00010000u;
constexpr uint32_t kExtiEvent = 0x00020000u;
constexpr uint32_t kExtiRising = 0x00100000u;
constexpr uint32_t kExtiFalling = 0x00200000u;

template <typename Reg>
inline void setField(Reg& reg, uint32_t shift, uint32_t width, uint32_t field) {
    const uint32_t mask = ((1u << width) - 1u) << shift;
    reg = (reg & ~mask) | ((field << shift) & mask);
}

template <typename Reg>
inline void setFlag(Reg& reg, uint32_t bit, bool on) {
    const uint32_t value = reg;
    reg = on ? (value | bit) : (value & ~bit);
}
}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* port, const GPIO_InitTypeDef* init) {
    if (port == nullptr || init == nullptr) return;
    const uint32_t mode = init->Mode & kModeMask;
    for (uint32_t n = 0; n < 16; ++n) {
        if (((init->Pin >> n) & 1u) == 0u) continue;
        if (mode == 1u || mode == 2u) {  // output or alternate function
            setField(port->OSPEEDR, 2 * n, 2, init->Speed);
            setFlag(port->OTYPER, 1u << n, (init->Mode & kOutputTypeBit) != 0u);
        }
        if (mode != 3u) setField(port->PUPDR, 2 * n, 2, init->Pull);
        // The function is selected before the pin is switched to it.
        if (mode == 2u) setField(port->AFR[n / 8], 4 * (n % 8), 4, init->Alternate);
        setField(port->MODER, 2 * n, 2, mode);

        if ((init->Mode & kExtiMode) != 0u) {
            // The line takes the pin's port (SYSCFG's clock must be on).
            setField(SYSCFG->EXTICR[n / 4], 4 * (n % 4), 4, GPIO_PORT_INDEX(port));
            const uint32_t line = 1u << n;
            setFlag(EXTI->IMR, line, (init->Mode & kExtiInterrupt) != 0u);
            setFlag(EXTI->EMR, line, (init->Mode & kExtiEvent) != 0u);
            setFlag(EXTI->RTSR, line, (init->Mode & kExtiRising) != 0u);
            setFlag(EXTI->FTSR, line, (init->Mode & kExtiFalling) != 0u);
        }
    }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* port, uint32_t pins) {
    if (port == nullptr) return;
    for (uint32_t n = 0; n < 16; ++n) {
        if (((pins >> n) & 1u) == 0u) continue;
        // A line that takes this pin is released.
        if (((SYSCFG->EXTICR[n / 4] >> (4 * (n % 4))) & 0xFu) == GPIO_PORT_INDEX(port)) {
            const uint32_t line = 1u << n;
            setFlag(EXTI->IMR, line, false);
            setFlag(EXTI->EMR, line, false);
            setFlag(EXTI->RTSR, line, false);
            setFlag(EXTI->FTSR, line, false);
            setField(SYSCFG->EXTICR[n / 4], 4 * (n % 4), 4, 0u);
        }
        setField(port->MODER, 2 * n, 2, 0u);  // input, floating
        setField(port->AFR[n / 8], 4 * (n % 8), 4, 0u);
        setField(port->OSPEEDR, 2 * n, 2, 0u);
        setField(port->PUPDR, 2 * n, 2, 0u);
        setFlag(port->OTYPER, 1u << n, false);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pin) {
    return (port->IDR & pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state) {
    port->BSRR = state != GPIO_PIN_RESET ? uint32_t{pin} : uint32_t{pin} << 16;
}

// One BSRR write: pins now high are reset, the others set, atomically.
void HAL_GPIO_TogglePin(GPIO_TypeDef* port, uint16_t pin) {
    const uint32_t odr = port->ODR;
    port->BSRR = ((odr & pin) << 16) | (~odr & pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t pin) {
    if ((EXTI->PR & pin) != 0u) {
        EXTI->PR = pin;  // write 1 to clear
        HAL_GPIO_EXTI_Callback(pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t) {}
