// A two-wire bus as wires: SCL and SDA are each one net with a pull-up,
// pulled low by any of its drivers (wired-AND).  The chip's open-drain pins
// and every device on the bus are drivers; whoever listens is told of each
// level change in the order the changes happened.
//
// A driver that changes a line from inside a change notification (a device
// putting its acknowledge on SDA at the falling edge of SCL) changes the
// level at once, so the next read of the level by anybody sees it, exactly
// as on real wires.  Its notification is queued behind the one in progress,
// so every listener hears the changes in the same order.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/pin_peer.h"
#include "sim/time.h"

namespace sim {

enum class I2cLine : uint8_t { Scl = 0, Sda = 1 };

class I2cListener {
public:
    // `level` is the line's new level (true = high).
    virtual void lineChanged(I2cLine line, bool level) = 0;

protected:
    ~I2cListener() = default;
};

class I2cBus {
public:
    using DriverId = uint8_t;
    static constexpr unsigned kMaxDrivers = 32;

    I2cBus(const Clock& clock, std::string name);
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    const std::string& name() const { return name_; }
    const Clock& clock() const { return clock_; }
    TruePs now() const { return clock_.now(); }

    // A new driver, releasing both lines.  At most kMaxDrivers per bus.
    DriverId addDriver(std::string_view name);
    const std::string& driverName(DriverId id) const { return driverNames_.at(id); }

    // Pull the line low (`low` true) or release it.
    void drive(I2cLine line, DriverId id, bool low) {
        uint32_t& mask = lowMask_[index(line)];
        const bool before = mask == 0;
        const uint32_t bit = uint32_t{1} << id;
        mask = low ? (mask | bit) : (mask & ~bit);
        const bool after = mask == 0;
        if (before != after) changed(line, after);
    }
    void driveScl(DriverId id, bool low) { drive(I2cLine::Scl, id, low); }
    void driveSda(DriverId id, bool low) { drive(I2cLine::Sda, id, low); }
    bool pulling(I2cLine line, DriverId id) const;

    bool level(I2cLine line) const { return lowMask_[index(line)] == 0; }
    bool scl() const { return level(I2cLine::Scl); }
    bool sda() const { return level(I2cLine::Sda); }

    // Listeners are told in the order they were added.  A listener must be
    // removed before it dies.
    void addListener(I2cListener* listener);
    void removeListener(I2cListener* listener);

    // Level changes since construction, both lines (for the benchmarks and
    // for a quick look at how busy a bus is).
    uint64_t edges() const { return edges_; }

private:
    static unsigned index(I2cLine line) { return static_cast<unsigned>(line); }
    void changed(I2cLine line, bool level);

    struct Change {
        I2cLine line;
        bool level;
    };

    const Clock& clock_;
    std::string name_;
    std::vector<std::string> driverNames_;
    uint32_t lowMask_[2] = {0, 0};
    std::vector<I2cListener*> listeners_;
    std::vector<Change> pending_;
    size_t pendingHead_ = 0;
    bool dispatching_ = false;
    uint64_t edges_ = 0;
};

// A chip pin on one line of a bus: the pin pulls the line low when it drives
// 0, releases it otherwise (open drain, or a push-pull high that the board's
// wiring treats alike); reads see the line.
class I2cChipPin final : public PinPeer {
public:
    I2cChipPin(I2cBus& bus, I2cLine line) : I2cChipPin(bus, line, bus.addDriver("chip")) {}
    I2cChipPin(I2cBus& bus, I2cLine line, I2cBus::DriverId id) : bus_(bus), line_(line), id_(id) {}
    void chipDrives(simport::Drive mode, bool level) override {
        bus_.drive(line_, id_, mode != simport::Drive::Input && !level);
    }
    bool level() const override { return bus_.level(line_); }

private:
    I2cBus& bus_;
    I2cLine line_;
    I2cBus::DriverId id_;
};

// Records the level changes of one or more buses as a value change dump
// that logic-analyser software opens: one scope per bus with its SCL and SDA.
// Buses are added before the first change is written; the writer must die
// before the buses it watches.  Output is streamed, nothing is buffered.
class VcdWriter {
public:
    VcdWriter(std::ostream& out, const Clock& clock);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // False once the header has been written (too late to add a bus).
    bool watch(I2cBus& bus);
    // Writes the header and the levels at the writer's creation (otherwise
    // done at the first change).
    void begin();

private:
    class Probe;
    void changed(unsigned probe, I2cLine line, bool level);

    std::ostream& out_;
    const Clock& clock_;
    std::vector<Probe*> probes_;
    TruePs startTime_;
    bool begun_ = false;
    TruePs lastTime_ = -1;
};

}  // namespace sim
