#include "pin_board.h"

#include <cstdlib>
#include <cstdio>

#include "cmsis_os.h"
#include "core_cm4.h"

namespace testsupport {

namespace {
PinBoard* live = nullptr;
}

PinBoard::PinBoard() { live = this; }
PinBoard::~PinBoard() { live = nullptr; }

PinBoard& PinBoard::current() {
    if (live == nullptr) {
        std::fprintf(stderr, "pin board: no board in this test\n");
        std::abort();
    }
    return *live;
}

void PinBoard::wire(GPIO_TypeDef* port, uint16_t pin, sim::I2cBus& bus, sim::I2cLine line) {
    wires_.push_back(Wire{port, pin, &bus, line, bus.addDriver("chip pin")});
}

const PinBoard::Wire* PinBoard::find(GPIO_TypeDef* port, uint16_t pin) const {
    for (const Wire& w : wires_) {
        if (w.port == port && w.pin == pin) {
            return &w;
        }
    }
    return nullptr;
}

}  // namespace testsupport

using testsupport::PinBoard;

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state) {
    if (const PinBoard::Wire* w = PinBoard::current().find(port, pin)) {
        w->bus->drive(w->line, w->driver, state == GPIO_PIN_RESET);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pin) {
    const PinBoard::Wire* w = PinBoard::current().find(port, pin);
    // An unwired pin floats; the internal pull-ups are off, call it high.
    return (w == nullptr || w->bus->level(w->line)) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void coreSpinCycles(uint32_t cycles) {
    PinBoard& b = PinBoard::current();
    b.spinCycles += cycles;
    b.clock.advance(static_cast<sim::TruePs>(cycles) * PinBoard::kPsPerCycle);
}

osStatus osDelay(uint32_t millisec) {
    PinBoard& b = PinBoard::current();
    b.delays.push_back(millisec);
    b.clock.advance(static_cast<sim::TruePs>(millisec == 0 ? 1 : millisec) * sim::kPsPerMs);
    return osOK;
}
