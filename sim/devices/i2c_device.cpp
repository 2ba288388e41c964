#include "sim/devices/i2c_device.h"

#include <cstdio>

namespace sim {

I2cDevice::I2cDevice(I2cBus& bus, uint8_t address, std::string_view name, const I2cTimingLimits& limits)
    : bus_(bus),
      driver_(bus.addDriver(name, I2cDriverRole::Slave)),
      spike_(limits[I2cRule::Spike]),
      address_(address),
      scl_(bus.scl()),
      sda_(bus.sda()) {
    bus_.requireTiming(limits);
    bus_.addListener(this);
}

I2cDevice::~I2cDevice() {
    // Deaf first: letting go of SDA while SCL is high is a STOP, which must
    // not reach this device's own handlers, half destroyed by now.
    if (connected_) bus_.removeListener(this);
    bus_.driveSda(driver_, false);
}

void I2cDevice::hold(bool low) { bus_.driveSda(driver_, low); }

void I2cDevice::connect(bool on) {
    if (on == connected_) return;
    connected_ = on;
    if (on) {
        held_ = Held{};
        scl_ = bus_.scl();
        sda_ = bus_.sda();
        phase_ = Phase::Idle;
        addressed_ = false;
        bus_.addListener(this);
    } else {
        // A START or STOP that came while the part was on the bus counts.
        if (held_.valid) {
            held_.valid = false;
            condition(held_.level, held_.broke, 0);
        }
        bus_.driveSda(driver_, false);
        bus_.removeListener(this);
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

void I2cDevice::lineChanged(I2cLine line, bool level) {
    const TruePs t = bus_.edgeTime();
    if (held_.valid) {
        held_.valid = false;
        if (line == I2cLine::Sda && held_.level != level && t - held_.time < spike_) {
            sda_ = level;  // a pulse on SDA too narrow for the filter: the part never saw it
            return;
        }
        condition(held_.level, held_.broke, line == I2cLine::Scl ? bus_.edgeViolations() : 0);
    }
    if (line == I2cLine::Scl) {
        if (level == scl_) {
            return;
        }
        const bool atEdge = bus_.partsAtEdge();
        const uint16_t broke = atEdge ? bus_.edgeViolations() : 0;
        if (level) {
            // At the edge of the datasheet limits a clock low for too short
            // is not registered: the part sees SCL stay low.
            if ((broke & ruleBit(I2cRule::ClockLow)) != 0) return;
            scl_ = true;
            rose_ = t;
            beforeRise_ = Sampled{shift_, bits_, masterAck_};
            sclRose((broke & ruleBit(I2cRule::DataSetup)) != 0 ? !sda_ : sda_);
            return;
        }
        scl_ = false;
        if (t - rose_ < spike_ || (broke & ruleBit(I2cRule::ClockHigh)) != 0) {
            // A clock pulse too narrow for the filter (or, at the edge of
            // the datasheet limits, high for too short): never seen.
            shift_ = beforeRise_.shift;
            bits_ = beforeRise_.bits;
            masterAck_ = beforeRise_.masterAck;
            return;
        }
        sclFell();
        return;
    }
    if (level == sda_) {
        return;
    }
    sda_ = level;
    if (scl_) {
        // A START or STOP, once it has held for the filter's width.
        const Held edge{true, level, t, bus_.edgeViolations()};
        if (spike_ > 0) {
            held_ = edge;
        } else {
            condition(edge.level, edge.broke, 0);
        }
        return;
    }
    if (bus_.partsAtEdge() && (bus_.edgeViolations() & ruleBit(I2cRule::DataHold)) != 0) {
        // So soon after the clock fell that the part still sees it high.
        condition(level, 0, 0);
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
        shift_ = 0;
        bits_ = 0;
    } else {
        endMessage(true);
        phase_ = Phase::Idle;
    }
}

void I2cDevice::sclRose(bool sample) {
    switch (phase_) {
        case Phase::Address:
        case Phase::Receive:
            if (bits_ < 8) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (sample ? 1 : 0));
                ++bits_;
            }
            break;
        case Phase::MasterAck:
            masterAck_ = !sample;
            break;
        default:
            break;
    }
}

void I2cDevice::sclFell() {
    switch (phase_) {
        case Phase::Address:
            if (bits_ == 8) {
                if ((shift_ >> 1) == address_ && answersAddress()) {
                    read_ = (shift_ & 1) != 0;
                    addressed_ = true;
                    hold(true);
                    phase_ = Phase::AckAddress;
                    onAddressed(read_);
                } else {
                    phase_ = Phase::Idle;  // someone else's message
                }
            }
            break;
        case Phase::Receive:
            if (bits_ == 8) {
                hold(onWrite(shift_));
                phase_ = Phase::AckReceive;
            }
            break;
        case Phase::AckAddress:
            // One change of SDA: from the acknowledge straight to the first
            // bit sent, or released for the master's bytes.
            if (read_) {
                out_ = onRead();
                bits_ = 0;
                hold((out_ & 0x80) == 0);
                phase_ = Phase::Transmit;
            } else {
                hold(false);
                shift_ = 0;
                bits_ = 0;
                phase_ = Phase::Receive;
            }
            break;
        case Phase::AckReceive:
            hold(false);
            shift_ = 0;
            bits_ = 0;
            phase_ = Phase::Receive;
            break;
        case Phase::Transmit:
            // The master has taken bit 7 - bits_.
            ++bits_;
            if (bits_ < 8) {
                hold(((out_ << bits_) & 0x80) == 0);
            } else {
                hold(false);
                masterAck_ = false;
                phase_ = Phase::MasterAck;
            }
            break;
        case Phase::MasterAck:
            if (masterAck_) {
                out_ = onRead();
                bits_ = 0;
                hold((out_ & 0x80) == 0);
                phase_ = Phase::Transmit;
            } else {
                // Not acknowledged: the master is done reading and will
                // send STOP or a repeated START.
                phase_ = Phase::Idle;
            }
            break;
        case Phase::Idle:
            break;
    }
}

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
