// A bus master on the test's side of the wires: it toggles SCL and SDA as
// a driver on the bus, lets time pass on a fake clock between the edges,
// and samples SDA from the line level, so the devices are tested through
// their pins only.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_clock.h"
#include "sim/devices/i2c_bus.h"

namespace testsupport {

class BitBangMaster {
public:
    // `quarter` is a quarter of a bit time: 2.5 us gives 100 kHz.
    BitBangMaster(sim::I2cBus& bus, FakeClock& clock, sim::TruePs quarter = 2500 * sim::kPsPerNs)
        : bus_(bus), clock_(clock), quarter_(quarter), id_(bus.addDriver("test master")) {}

    void scl(bool high) {
        bus_.driveScl(id_, !high);
        wait();
    }
    void sda(bool high) {
        bus_.driveSda(id_, !high);
        wait();
    }
    void wait() { clock_.advance(quarter_); }

    // START, or repeated START when entered with SCL low.
    void start() {
        sda(true);
        scl(true);
        sda(false);
        scl(false);
    }
    void stop() {
        sda(false);
        scl(true);
        sda(true);
    }
    // Returns true when the slave acknowledged.
    bool writeByte(uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            sda(((byte >> bit) & 1) != 0);
            scl(true);
            scl(false);
        }
        sda(true);
        scl(true);
        const bool ack = !bus_.sda();
        scl(false);
        return ack;
    }
    uint8_t readByte(bool ack) {
        sda(true);
        uint8_t byte = 0;
        for (int bit = 7; bit >= 0; --bit) {
            scl(true);
            byte = static_cast<uint8_t>((byte << 1) | (bus_.sda() ? 1 : 0));
            scl(false);
        }
        sda(!ack);
        scl(true);
        scl(false);
        sda(true);
        return byte;
    }

    // Whole transfers with a 7-bit address; false when the address was not
    // acknowledged (the transfer then ends at once).
    bool write(uint8_t address, const std::vector<uint8_t>& bytes) {
        start();
        bool ok = writeByte(static_cast<uint8_t>(address << 1));
        if (ok) {
            for (uint8_t b : bytes) {
                ok = writeByte(b) && ok;
            }
        }
        stop();
        return ok;
    }
    bool read(uint8_t address, std::vector<uint8_t>& bytes, size_t count) {
        start();
        const bool ok = writeByte(static_cast<uint8_t>((address << 1) | 1));
        bytes.clear();
        if (ok) {
            for (size_t i = 0; i < count; ++i) {
                bytes.push_back(readByte(i + 1 < count));
            }
        }
        stop();
        return ok;
    }
    // Register write (register, value) and burst read from a register.
    bool writeRegister(uint8_t address, uint8_t reg, uint8_t value) { return write(address, {reg, value}); }
    std::vector<uint8_t> readRegisters(uint8_t address, uint8_t reg, size_t count) {
        std::vector<uint8_t> bytes;
        start();
        if (writeByte(static_cast<uint8_t>(address << 1)) && writeByte(reg)) {
            start();
            if (writeByte(static_cast<uint8_t>((address << 1) | 1))) {
                for (size_t i = 0; i < count; ++i) {
                    bytes.push_back(readByte(i + 1 < count));
                }
            }
        }
        stop();
        return bytes;
    }

private:
    sim::I2cBus& bus_;
    FakeClock& clock_;
    sim::TruePs quarter_;
    sim::I2cBus::DriverId id_;
};

}  // namespace testsupport
