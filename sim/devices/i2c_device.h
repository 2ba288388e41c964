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
    // What a rise of SCL changed, for a pulse that turns out too narrow.
    struct Sampled {
        uint8_t shift = 0;
        uint8_t bits = 0;
        bool masterAck = false;
    };

    void condition(bool rising, uint16_t broke, uint16_t nextBroke);
    void sclRose(bool sample);
    void sclFell();
    void hold(bool low);
    void endMessage(bool stop);

    I2cBus& bus_;
    I2cBus::DriverId driver_;
    TruePs spike_;
    Held held_;
    TruePs rose_ = 0;
    Sampled beforeRise_;
    uint8_t address_;
    bool scl_;
    bool sda_;
    Phase phase_ = Phase::Idle;
    bool addressed_ = false;
    bool read_ = false;
    uint8_t shift_ = 0;
    uint8_t bits_ = 0;
    uint8_t out_ = 0;
    bool masterAck_ = false;
    bool connected_ = true;
};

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
