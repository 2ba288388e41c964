#include "sim/devices/i2c_device.h"

#include <cstdio>

namespace sim {

I2cDevice::I2cDevice(I2cBus& bus, uint8_t address, std::string_view name, const I2cTimingLimits& limits)
    : bus_(bus),
      scl_(bus.scl()),
      sda_(bus.sda()),
      spike_(limits[I2cRule::Spike]),
      driver_(bus.addDriver(name, I2cDriverRole::Slave)),
      address_(address) {
    bus_.requireTiming(limits);
    bus_.addDevice(this);
}

I2cDevice::~I2cDevice() {
    // Deaf first: letting go of SDA while SCL is high is a STOP, which must
    // not reach this device's own handlers, half destroyed by now.
    if (connected_) bus_.removeDevice(this);
    bus_.driveSda(driver_, false);
}

void I2cDevice::connect(bool on) {
    if (on == connected_) return;
    connected_ = on;
    if (on) {
        held_ = Held{};
        scl_ = bus_.scl();
        sda_ = bus_.sda();
        phase_ = Phase::Idle;
        addressed_ = false;
        bus_.addDevice(this);
    } else {
        // A START or STOP that came while the part was on the bus counts.
        if (held_.valid) {
            held_.valid = false;
            condition(held_.level, held_.broke, 0);
        }
        bus_.driveSda(driver_, false);
        bus_.removeDevice(this);
    }
}

void I2cDevice::endMessage(bool stop) {
    hold(false);
    if (addressed_) {
        addressed_ = false;
        onEnd(stop);
    }
}

void I2cDevice::settle() {
    if (held_.valid && now() - held_.time >= spike_) {
        held_.valid = false;
        condition(held_.level, held_.broke, 0);
    }
}

// Told as any listener is: when another listener comes first.
void I2cDevice::lineChanged(I2cLine line, bool level) {
    if (line == I2cLine::Scl) {
        sclChanged(level, bus_.edgeTime(), bus_.edgeActs());
    } else {
        sdaChanged(level, bus_.edgeTime(), bus_.edgeActs());
    }
}

// The START or STOP held back by the filter has lasted to an edge of SCL.
void I2cDevice::confirmHeld(uint16_t nextBroke) {
    held_.valid = false;
    condition(held_.level, held_.broke, nextBroke);
}

// The START or STOP held back by the filter, at the next change of SDA:
// true when the two make a pulse too narrow for the filter, which the part
// never saw.
bool I2cDevice::heldBeforeSda(bool level, TruePs t) {
    held_.valid = false;
    if (held_.level != level && t - held_.time < spike_) {
        sda_ = level;
        return true;
    }
    condition(held_.level, held_.broke, 0);
    return false;
}

// A START or STOP, once it has held for the filter's width.
void I2cDevice::sdaWhileSclHigh(bool level, TruePs t) {
    const Held edge{true, level, t, bus_.edgeViolations()};
    if (spike_ > 0) {
        held_ = edge;
    } else {
        condition(edge.level, edge.broke, 0);
    }
}

// A change of SDA seen while SCL is high: rising a STOP, falling a START.
// At the edge of the datasheet limits one too close to the clock, or a START
// inside the bus-free time, is not seen (`nextBroke`: the rules the edge
// after it broke, when that edge is on SCL).
void I2cDevice::condition(bool rising, uint16_t broke, uint16_t nextBroke) {
    if (bus_.partsAtEdge()) {
        const uint16_t missed =
            rising ? ruleBit(I2cRule::StopSetup) : (ruleBit(I2cRule::StartSetup) | ruleBit(I2cRule::BusFree));
        if ((broke & missed) != 0) return;
        if (!rising && (nextBroke & ruleBit(I2cRule::StartHold)) != 0) return;
    }
    if (!rising) {
        // START or repeated START: whatever was going on ends here.
        endMessage(false);
        phase_ = Phase::Address;
        sampled_.shift = 0;
        sampled_.bits = 0;
    } else {
        endMessage(true);
        phase_ = Phase::Idle;
    }
}

// A fall of SCL where the part acts, from the whole way (the lane calls
// act() itself).
void I2cDevice::sclFell() { act(); }

// ---------------------------------------------------------------- monitor

I2cMonitor::I2cMonitor(I2cBus& bus) : bus_(bus), scl_(bus.scl()), sda_(bus.sda()) {
    bus_.addListener(this);
}

I2cMonitor::~I2cMonitor() { bus_.removeListener(this); }

void I2cMonitor::lineChanged(I2cLine line, bool level) {
    const TruePs t = bus_.now();
    if (line == I2cLine::Sda) {
        const bool fell = sda_ && !level;
        sda_ = level;
        if (!scl_) {
            return;
        }
        if (fell) {
            events_.push_back(Event{framing_ ? Event::RepeatedStart : Event::Start, 0, false, t});
            framing_ = true;
            bits_ = 0;
            shift_ = 0;
        } else if (framing_) {
            events_.push_back(Event{Event::Stop, 0, false, t});
            framing_ = false;
        }
        return;
    }
    if (level == scl_) {
        return;
    }
    scl_ = level;
    if (!level || !framing_) {
        return;
    }
    // Rising edge: a data bit, or the acknowledge as the ninth.
    if (bits_ < 8) {
        shift_ = static_cast<uint8_t>((shift_ << 1) | (sda_ ? 1 : 0));
        ++bits_;
    } else {
        events_.push_back(Event{Event::Byte, shift_, !sda_, t});
        bits_ = 0;
        shift_ = 0;
    }
}

std::string I2cMonitor::text() const {
    std::string s;
    for (const Event& e : events_) {
        if (!s.empty()) {
            s += ' ';
        }
        switch (e.kind) {
            case Event::Start:
                s += 'S';
                break;
            case Event::RepeatedStart:
                s += "Sr";
                break;
            case Event::Stop:
                s += 'P';
                break;
            case Event::Byte: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%02X %c", e.value, e.ack ? 'A' : 'N');
                s += buf;
                break;
            }
        }
    }
    return s;
}

std::vector<std::vector<uint8_t>> I2cMonitor::writes(uint8_t address) const {
    std::vector<std::vector<uint8_t>> messages;
    bool expectAddress = false;
    bool collecting = false;
    for (const Event& e : events_) {
        if (e.kind == Event::Byte) {
            if (expectAddress) {
                expectAddress = false;
                collecting = e.ack && e.value == static_cast<uint8_t>(address << 1);
                if (collecting) {
                    messages.emplace_back();
                }
            } else if (collecting) {
                messages.back().push_back(e.value);
            }
        } else {
            collecting = false;
            expectAddress = e.kind != Event::Stop;
        }
    }
    return messages;
}

}  // namespace sim
