#include "bus/sw_i2c_port.h"

#include "core_cm4.h"

namespace {
// One pass of the countdown loop takes about six core cycles (load,
// decrement, compare, branch on a 16-bit counter).
constexpr uint32_t kCyclesPerPass = 6;
}  // namespace

void swI2cWriteScl(GPIO_TypeDef* port, uint16_t pin, bool high) {
    HAL_GPIO_WritePin(port, pin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void swI2cWriteSda(GPIO_TypeDef* port, uint16_t pin, bool high) {
    HAL_GPIO_WritePin(port, pin, high ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

bool swI2cReadSda(GPIO_TypeDef* port, uint16_t pin) {
    return HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET;
}

void swI2cWait(uint16_t counts) { coreSpinCycles(kCyclesPerPass * counts); }
