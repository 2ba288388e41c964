// A stand-in for the board under the firmware's bus drivers: the GPIO
// write/read calls, the core's busy wait and the kernel's sleep, wired to
// simulated buses and a fake clock (100 MHz core: one cycle is 10 ns).  The
// drivers then run against the device models through the pins alone.
//
// For the code around the drivers it also has a single-task mail queue
// (pool and FIFO, allocation never waits), the tick count, a notification
// take that times out, and a trace port that keeps its bytes.
//
// One PinBoard at a time; the HAL and kernel functions talk to the live one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "sim/devices/i2c_bus.h"
#include "stm32f4xx_hal.h"

namespace testsupport {

class PinBoard {
public:
    static constexpr sim::TruePs kPsPerCycle = 10 * sim::kPsPerNs;

    PinBoard();
    ~PinBoard();
    PinBoard(const PinBoard&) = delete;
    PinBoard& operator=(const PinBoard&) = delete;

    // The pin (port, one-bit mask) drives `line` of `bus` as an open-drain
    // output: writing 0 pulls low, 1 releases; a read returns the line.
    void wire(GPIO_TypeDef* port, uint16_t pin, sim::I2cBus& bus, sim::I2cLine line);

    FakeClock clock;
    // Every osDelay argument, in order.
    std::vector<uint32_t> delays;
    uint64_t spinCycles = 0;
    // Bytes written to the trace port.
    std::string trace;

    static PinBoard& current();

    struct Wire {
        GPIO_TypeDef* port;
        uint16_t pin;
        sim::I2cBus* bus;
        sim::I2cLine line;
        sim::I2cBus::DriverId driver;
    };
    const Wire* find(GPIO_TypeDef* port, uint16_t pin) const;

private:
    std::vector<Wire> wires_;
};

}  // namespace testsupport
