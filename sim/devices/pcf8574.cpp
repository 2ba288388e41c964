#include "sim/devices/pcf8574.h"

namespace sim {

I2cTimingLimits Pcf8574::timingLimits() {
    // A standard-mode part; its inputs suppress spikes up to 100 ns.
    I2cTimingLimits l = I2cTimingLimits::standardMode();
    l[I2cRule::Spike] = 100 * kPsPerNs;
    return l;
}

Pcf8574::Pcf8574(I2cBus& bus, uint8_t address) : I2cDevice(bus, address, "pcf8574", timingLimits()) {}

void Pcf8574::connect(PortPeripheral* peripheral) {
    peripheral_ = peripheral;
    if (peripheral_ != nullptr) {
        peripheral_->portChanged(lines());
    }
}

void Pcf8574::powerOn() {
    latch_ = 0xFF;
    writes_ = 0;
    reads_ = 0;
    if (peripheral_ != nullptr) {
        peripheral_->portChanged(lines());
    }
}

uint8_t Pcf8574::lines() const {
    if (peripheral_ == nullptr) {
        return latch_;
    }
    // A line written 0 is driven low and wins; a line written 1 follows the
    // peripheral when it drives, else the weak pull-up.
    const uint8_t mask = peripheral_->drivenMask();
    const uint8_t driven = static_cast<uint8_t>((peripheral_->drivenLevels() & mask) | (~mask & 0xFF));
    return static_cast<uint8_t>(latch_ & driven);
}

void Pcf8574::onAddressed(bool) {}

bool Pcf8574::onWrite(uint8_t byte) {
    ++writes_;
    latch_ = byte;
    if (peripheral_ != nullptr) {
        peripheral_->portChanged(lines());
    }
    return true;
}

uint8_t Pcf8574::onRead() {
    ++reads_;
    return lines();
}

void Pcf8574::onEnd(bool) {}

}  // namespace sim
