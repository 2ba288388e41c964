// Bus-side behaviour shared by the devices: a slave that reads the bus
// conditions from the line levels alone, as a logic analyser would.
//
//   START           SDA falls while SCL is high (a repeated START when no
//                   STOP came since the previous one)
//   STOP            SDA rises while SCL is high
//   data bit        SDA sampled at the rising edge of SCL
//   acknowledge     the ninth bit of every byte, low = acknowledged
//
// The slave changes SDA only while SCL is low: it puts its acknowledge and
// each bit it sends on SDA at the falling edge of SCL that precedes the bit,
// and lets go at the falling edge that ends it.
//
// Like the real part's input filter, the slave ignores a pulse narrower
// than its spike width.  A change of SDA while SCL is high takes effect
// only once the line has held for that long (at the next edge on the bus;
// nothing the slave drives depends on it before); a clock pulse that high
// for less is undone at its fall.  A narrow low pulse of SCL is taken, as
// the slave answers the fall at once.
//
// On a bus whose parts act at the edge of their datasheet limits, a broken
// timing rule changes what the slave sees: a START or STOP too close to the
// clock (or a START inside the bus-free time) is not seen, a clock pulse too
// short is not registered, a bit set up too late is taken as the previous
// one, and SDA changing too soon after SCL falls is taken as a START or STOP.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/i2c_bus.h"

namespace sim {

class I2cDevice : protected I2cListener {
public:
    // `address` is the 7-bit address; `limits` the part's bus timing, which
    // the bus adds to its own (Spike: the width the part's input filters).
    I2cDevice(I2cBus& bus, uint8_t address, std::string_view name,
              const I2cTimingLimits& limits = I2cTimingLimits{});
    virtual ~I2cDevice();
    I2cDevice(const I2cDevice&) = delete;
    I2cDevice& operator=(const I2cDevice&) = delete;

    uint8_t address() const { return address_; }
    I2cBus& bus() const { return bus_; }

    // Takes the device off its bus (it lets go of SDA and hears nothing
    // more) or puts it back, idle: a module unplugged and plugged in again.
    void connect(bool on);
    bool connected() const { return connected_; }

protected:
    // The master addressed this device, which acknowledges; `read` is the
    // R/W bit.
    virtual void onAddressed(bool read) = 0;
    // A byte written by the master; the result is the acknowledge bit.
    virtual bool onWrite(uint8_t byte) = 0;
    // The next byte to send to the master.
    virtual uint8_t onRead() = 0;
    // The message addressed to this device has ended, by a STOP (`stop`
    // true) or by a repeated START.
    virtual void onEnd(bool stop) = 0;
    // Whether the part answers its address now (a part still starting up
    // may not).
    virtual bool answersAddress() { return true; }

    TruePs now() const { return bus_.now(); }
    // Lets an edge still held back by the input filter take effect (for a
    // look at the part's state between messages).
    void settle();

    void lineChanged(I2cLine line, bool level) override;

private:
    friend class I2cBus;  // tells the decoder directly (sclChanged, sdaChanged)

    enum class Phase : uint8_t {
        Idle,         // not addressed: waits for a START
        Address,      // shifting in the address byte
        AckAddress,   // holding SDA low for the address acknowledge
        Receive,      // shifting in a data byte from the master
        AckReceive,   // acknowledge (or not) of a received byte
        Transmit,     // sending a byte, one bit per SCL pulse
        MasterAck,    // the master's acknowledge of the byte sent
    };

    // A change of SDA while SCL is high that the input filter has not yet
    // let through.
    struct Held {
        bool valid = false;
        bool level = false;
        TruePs time = 0;
        uint16_t broke = 0;  // rules the edge broke
    };
    // What a rise of SCL changes: kept in one word, so that the snapshot
    // for a pulse that turns out too narrow is one copy.
    struct alignas(4) Sampled {
        uint8_t shift = 0;
        uint8_t bits = 0;
        bool masterAck = false;
        uint8_t unused = 0;  // a whole word, copied in one move
    };

    // The decoder, one edge at a time.  `t` is the bus's edge time and
    // `acts` its edgeActs(), handed over by the bus: changes made while one
    // is being told are queued, so neither moves until every listener has
    // heard it.
    [[gnu::always_inline]] inline void sclChanged(bool level, TruePs t, uint16_t acts);
    [[gnu::always_inline]] inline void sdaChanged(bool level, TruePs t, uint16_t acts);
    [[gnu::noinline]] void confirmHeld(uint16_t nextBroke);
    [[gnu::noinline]] bool heldBeforeSda(bool level, TruePs t);
    [[gnu::noinline]] void sdaWhileSclHigh(bool level, TruePs t);
    void condition(bool rising, uint16_t broke, uint16_t nextBroke);
    [[gnu::always_inline]] inline void sclRose(bool sample);
    [[gnu::noinline]] void sclFell();
    [[gnu::always_inline]] inline void act();
    [[gnu::always_inline]] void hold(bool low) { bus_.answer(driver_, low); }
    void endMessage(bool stop);

    I2cBus& bus_;
    // Hot: what every edge reads, together.
    bool scl_;
    bool sda_;
    Phase phase_ = Phase::Idle;
    Sampled sampled_;
    Sampled beforeRise_;
    TruePs rose_ = 0;
    TruePs spike_;
    Held held_;

    I2cBus::DriverId driver_;
    uint8_t address_;
    bool addressed_ = false;
    bool read_ = false;
    uint8_t out_ = 0;
    bool connected_ = true;
};

// An edge of SCL as the part sees it.  A rise samples SDA; a fall lets the
// part act at a byte's boundary or on its next bit out (sclFell).  Nearly
// every edge ends in here with a few comparisons.
inline void I2cDevice::sclChanged(bool level, TruePs t, uint16_t acts) {
    // A START or STOP held back by the input filter is confirmed by any
    // edge of SCL.
    if (held_.valid) [[unlikely]] confirmHeld(bus_.edgeViolations());
    if (level == scl_) [[unlikely]] return;
    if (level) {
        // At the edge of the datasheet limits a clock low for too short
        // is not registered: the part sees SCL stay low.
        if ((acts & ruleBit(I2cRule::ClockLow)) != 0) [[unlikely]] return;
        scl_ = true;
        rose_ = t;
        beforeRise_ = sampled_;
        sclRose((acts & ruleBit(I2cRule::DataSetup)) != 0 ? !sda_ : sda_);
        return;
    }
    scl_ = false;
    if (t - rose_ < spike_ || (acts & ruleBit(I2cRule::ClockHigh)) != 0) [[unlikely]] {
        // A clock pulse too narrow for the filter (or, at the edge of the
        // datasheet limits, high for too short): never seen.
        sampled_ = beforeRise_;
        return;
    }
    // Shifting a byte in, or not addressed: nothing happens at the fall
    // before the byte is complete.
    if (phase_ == Phase::Idle) return;
    if ((phase_ == Phase::Receive || phase_ == Phase::Address) && sampled_.bits < 8) return;
    sclFell();
}

inline void I2cDevice::sclRose(bool sample) {
    Sampled& s = sampled_;
    if (phase_ == Phase::Receive || phase_ == Phase::Address) {
        if (s.bits < 8) {
            s.shift = static_cast<uint8_t>((s.shift << 1) | (sample ? 1 : 0));
            ++s.bits;
        }
    } else if (phase_ == Phase::MasterAck) {
        s.masterAck = !sample;
    }
}

// An edge of SDA: a data bit changing while SCL is low, or a condition
// while it is high.
inline void I2cDevice::sdaChanged(bool level, TruePs t, uint16_t acts) {
    if (held_.valid) [[unlikely]] {
        if (heldBeforeSda(level, t)) return;
    }
    if (level == sda_) return;
    sda_ = level;
    if (scl_) [[unlikely]] {
        sdaWhileSclHigh(level, t);
        return;
    }
    if ((acts & ruleBit(I2cRule::DataHold)) != 0) [[unlikely]] {
        // So soon after the clock fell that the part still sees it high.
        condition(level, 0, 0);
    }
}

// A fall of SCL where the part acts: at the end of a byte (its acknowledge,
// or the master's), or on each bit it sends.
inline void I2cDevice::act() {
    Sampled& s = sampled_;
    switch (phase_) {
        case Phase::Address:
            if (s.bits == 8) {
                if ((s.shift >> 1) == address_ && answersAddress()) {
                    read_ = (s.shift & 1) != 0;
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
            if (s.bits == 8) {
                hold(onWrite(s.shift));
                phase_ = Phase::AckReceive;
            }
            break;
        case Phase::AckAddress:
            // One change of SDA: from the acknowledge straight to the first
            // bit sent, or released for the master's bytes.
            if (read_) {
                out_ = onRead();
                s.bits = 0;
                hold((out_ & 0x80) == 0);
                phase_ = Phase::Transmit;
            } else {
                hold(false);
                s.shift = 0;
                s.bits = 0;
                phase_ = Phase::Receive;
            }
            break;
        case Phase::AckReceive:
            hold(false);
            s.shift = 0;
            s.bits = 0;
            phase_ = Phase::Receive;
            break;
        case Phase::Transmit:
            // The master has taken bit 7 - bits.
            ++s.bits;
            if (s.bits < 8) {
                hold(((out_ << s.bits) & 0x80) == 0);
            } else {
                hold(false);
                s.masterAck = false;
                phase_ = Phase::MasterAck;
            }
            break;
        case Phase::MasterAck:
            if (s.masterAck) {
                out_ = onRead();
                s.bits = 0;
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

// A passive listener that writes down what a logic analyser's I2C decoder
// shows: conditions, bytes with their acknowledge bit, and times.
class I2cMonitor : private I2cListener {
public:
    struct Event {
        enum Kind : uint8_t { Start, RepeatedStart, Stop, Byte };
        Kind kind;
        uint8_t value;  // Byte: the eight bits
        bool ack;       // Byte: the ninth bit was low
        TruePs time;
    };

    explicit I2cMonitor(I2cBus& bus);
    ~I2cMonitor();
    I2cMonitor(const I2cMonitor&) = delete;
    I2cMonitor& operator=(const I2cMonitor&) = delete;

    const std::vector<Event>& events() const { return events_; }
    void clear() { events_.clear(); }

    // The events as text: "S 4E A 08 A P", "Sr" for a repeated start, "N"
    // for a byte not acknowledged.
    std::string text() const;

    // The data bytes of every write message (address with R/W = 0) to the
    // 7-bit `address` whose address was acknowledged, one vector per
    // message; the address byte is left out.
    std::vector<std::vector<uint8_t>> writes(uint8_t address) const;

private:
    void lineChanged(I2cLine line, bool level) override;

    I2cBus& bus_;
    bool scl_;
    bool sda_;
    bool framing_ = false;  // between a START and a STOP
    uint8_t bits_ = 0;
    uint8_t shift_ = 0;
    std::vector<Event> events_;
};

}  // namespace sim
