#include "sim/devices/i2c_device.h"

#include <cstdio>

namespace sim {

I2cDevice::I2cDevice(I2cBus& bus, uint8_t address, std::string_view name)
    : bus_(bus), driver_(bus.addDriver(name)), address_(address), scl_(bus.scl()), sda_(bus.sda()) {
    bus_.addListener(this);
}

I2cDevice::~I2cDevice() {
    // Off the bus first: releasing a line it holds would otherwise tell this
    // half-destroyed device of the change (a device torn down mid-transfer).
    if (connected_) bus_.removeListener(this);
    bus_.driveSda(driver_, false);
}

void I2cDevice::hold(bool low) { bus_.driveSda(driver_, low); }

void I2cDevice::connect(bool on) {
    if (on == connected_) return;
    connected_ = on;
    if (on) {
        scl_ = bus_.scl();
        sda_ = bus_.sda();
        phase_ = Phase::Idle;
        addressed_ = false;
        bus_.addListener(this);
    } else {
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

void I2cDevice::lineChanged(I2cLine line, bool level) {
    if (line == I2cLine::Sda) {
        const bool fell = sda_ && !level;
        sda_ = level;
        if (!scl_) {
            return;  // data changing while the clock is low: no condition
        }
        if (fell) {
            // START or repeated START: whatever was going on ends here.
            endMessage(false);
            phase_ = Phase::Address;
            shift_ = 0;
            bits_ = 0;
        } else {
            endMessage(true);
            phase_ = Phase::Idle;
        }
        return;
    }
    if (level == scl_) {
        return;
    }
    scl_ = level;
    if (level) {
        sclRose();
    } else {
        sclFell();
    }
}

void I2cDevice::sclRose() {
    switch (phase_) {
        case Phase::Address:
        case Phase::Receive:
            if (bits_ < 8) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (sda_ ? 1 : 0));
                ++bits_;
            }
            break;
        case Phase::MasterAck:
            masterAck_ = !sda_;
            break;
        default:
            break;
    }
}

void I2cDevice::sclFell() {
    switch (phase_) {
        case Phase::Address:
            if (bits_ == 8) {
                if ((shift_ >> 1) == address_) {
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
            hold(false);
            if (read_) {
                out_ = onRead();
                bits_ = 0;
                hold((out_ & 0x80) == 0);
                phase_ = Phase::Transmit;
            } else {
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
