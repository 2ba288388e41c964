// Eight-bit quasi-bidirectional I2C port expander.
//
// Each port line written 1 is only weakly pulled high, so whatever hangs on
// the port may drive it either way; a line written 0 is driven low.  A
// written byte reaches the port at its acknowledge; a read returns the
// levels of the eight lines at the moment the byte is sent.
#pragma once

#include <cstdint>

#include "sim/devices/i2c_device.h"

namespace sim {

// What is wired to the expander's eight lines P0..P7.
class PortPeripheral {
public:
    // The levels of the eight lines changed (bit n = Pn).
    virtual void portChanged(uint8_t levels) = 0;
    // Lines the peripheral drives now, and the levels it drives them to.
    virtual uint8_t drivenMask() const = 0;
    virtual uint8_t drivenLevels() const = 0;

protected:
    ~PortPeripheral() = default;
};

class Pcf8574 final : public I2cDevice {
public:
    static constexpr uint8_t kDefaultAddress = 0x27;

    Pcf8574(I2cBus& bus, uint8_t address = kDefaultAddress);
    static I2cTimingLimits timingLimits();

    void connect(PortPeripheral* peripheral);
    // Power-on state: every line written 1.
    void powerOn();

    uint8_t latch() const { return latch_; }
    // The levels on the eight lines now.
    uint8_t lines() const;
    // Bytes written to the port and read from it since power-on.
    uint64_t writes() const { return writes_; }
    uint64_t reads() const { return reads_; }

private:
    void onAddressed(bool read) override;
    bool onWrite(uint8_t byte) override;
    uint8_t onRead() override;
    void onEnd(bool stop) override;

    PortPeripheral* peripheral_ = nullptr;
    uint8_t latch_ = 0xFF;
    uint64_t writes_ = 0;
    uint64_t reads_ = 0;
};

}  // namespace sim
