// The pins and the delay under the bit-banged bus: four small operations,
// so that the bus logic reads the same on every board and a test can put a
// simulated bus underneath.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

// Release (high = true) or pull low one of the bus lines; the pins are
// open-drain with external pull-ups.
void swI2cWriteScl(GPIO_TypeDef* port, uint16_t pin, bool high);
void swI2cWriteSda(GPIO_TypeDef* port, uint16_t pin, bool high);
// The level of the data line at the pin.
bool swI2cReadSda(GPIO_TypeDef* port, uint16_t pin);
// Busy wait of `counts` passes of an empty countdown loop.
void swI2cWait(uint16_t counts);
