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
//
// The bus also times its wires as a logic analyser with protocol rules
// would: every interval the bus rules name is measured at the edge that
// ends it and held against the least value allowed by the strictest part
// on the bus.  Listeners learn during a notification when the change
// happened and which rules it broke, so that a part can act on a broken
// rule as it would at the edge of its datasheet limits.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/timing_rule.h"
#include "sim/pin_peer.h"
#include "sim/time.h"

namespace sim {

enum class I2cLine : uint8_t { Scl = 0, Sda = 1 };

// The intervals of the bus rules, each measured at the edge that ends it.
enum class I2cRule : uint8_t {
    StartHold,   // START (or repeated START) to the first fall of SCL
    StartSetup,  // rise of SCL to a repeated START
    ClockLow,    // fall of SCL to its rise, inside a message
    ClockHigh,   // rise of SCL to its fall (the first fall after a START is the start hold)
    DataSetup,   // last change of SDA to the rise of SCL
    DataHold,    // fall of SCL to a change of SDA made by a master
    StopSetup,   // rise of SCL to the STOP
    BusFree,     // STOP to the next START
    Spike,       // width of a pulse on SCL, or on SDA while SCL stays high
};
constexpr unsigned kI2cRules = 9;
constexpr uint16_t ruleBit(I2cRule rule) { return static_cast<uint16_t>(1u << static_cast<unsigned>(rule)); }
const char* ruleName(I2cRule rule);

// What a part's bus interface needs: the least value of each interval, and
// for Spike the widest pulse its input filter suppresses.
struct I2cTimingLimits {
    std::array<TruePs, kI2cRules> least{};

    TruePs operator[](I2cRule rule) const { return least[static_cast<unsigned>(rule)]; }
    TruePs& operator[](I2cRule rule) { return least[static_cast<unsigned>(rule)]; }

    // Standard mode (100 kHz) and fast mode (400 kHz) of the bus, with no
    // spike filter (a part adds its own).
    static I2cTimingLimits standardMode();
    static I2cTimingLimits fastMode();
};

// Who drives a line: a master's changes of SDA are held to the data hold
// time; a slave's are not (a real slave changes SDA after its own output
// delay, which the models leave out).
enum class I2cDriverRole : uint8_t { Master, Slave };

class I2cDevice;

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
    DriverId addDriver(std::string_view name, I2cDriverRole role = I2cDriverRole::Master);
    const std::string& driverName(DriverId id) const { return driverNames_.at(id); }

    // Pull the line low (`low` true) or release it.
    void drive(I2cLine line, DriverId id, bool low) {
        uint32_t& mask = lowMask_[index(line)];
        const bool before = mask == 0;
        const uint32_t bit = uint32_t{1} << id;
        mask = low ? (mask | bit) : (mask & ~bit);
        const bool after = mask == 0;
        if (before != after) changed(line, after, id);
    }
    void driveScl(DriverId id, bool low) { drive(I2cLine::Scl, id, low); }
    void driveSda(DriverId id, bool low) { drive(I2cLine::Sda, id, low); }
    bool pulling(I2cLine line, DriverId id) const;

    bool level(I2cLine line) const { return lowMask_[index(line)] == 0; }

    // For a driver that keeps its bit in the line's word itself (a chip pin
    // bound to its net, simport::PinNet): the word drive() works on, and the
    // entries to call, as drive() does, when a change of that driver's bit
    // makes the line rise or fall (`bus` is the I2cBus).
    uint32_t* lowMaskWord(I2cLine line) { return &lowMask_[index(line)]; }
    using LineEntry = void (*)(void* bus, uint8_t driver);
    static LineEntry riseEntry(I2cLine line);
    static LineEntry fallEntry(I2cLine line);
    // The same for a change the chip has stamped with what the bus's
    // clock's roughNow() gives at that moment (simport::PinNet::rough).
    using StampedEntry = void (*)(void* bus, uint8_t driver, TruePs rough);
    static StampedEntry riseAtEntry(I2cLine line);
    static StampedEntry fallAtEntry(I2cLine line);
    bool scl() const { return level(I2cLine::Scl); }
    bool sda() const { return level(I2cLine::Sda); }

    // Listeners are told in the order they were added.  A listener must be
    // removed before it dies.
    void addListener(I2cListener* listener);
    void removeListener(I2cListener* listener);
    // A part on the bus listens through these (I2cDevice does it itself):
    // heard in the same order as every other listener, but told with a
    // direct call while it is the first one.
    void addDevice(I2cDevice* device);
    void removeDevice(I2cDevice* device);

    // Level changes since construction, both lines (for the benchmarks and
    // for a quick look at how busy a bus is).
    uint64_t edges() const { return edges_; }

    // Timing.  Each part on the bus adds what it needs; the bus is judged by
    // the largest least value of each rule.  The figures run from the bus's
    // construction.
    void requireTiming(const I2cTimingLimits& limits);
    const I2cTimingLimits& limits() const { return limits_; }
    const std::array<TimingRule, kI2cRules>& timing() const { return rules_; }
    const TimingRule& timing(I2cRule rule) const { return rules_[static_cast<unsigned>(rule)]; }
    uint64_t violations() const;
    // While a change is being told: when it happened, and the rules it
    // broke (ruleBit of each).
    TruePs edgeTime() const { return edgeTime_; }
    uint16_t edgeViolations() const { return edgeViolations_; }

    // The parts on this bus act on a broken rule as a part at the edge of
    // its datasheet limits would (the START not seen, the bit not latched),
    // instead of going on as a typical part does.
    void setPartsAtEdge(bool on) {
        partsAtEdge_ = on;
        actMask_ = on ? 0xFFFF : 0;
        edgeActs_ = edgeViolations_ & actMask_;
    }
    bool partsAtEdge() const { return partsAtEdge_; }
    // The rules the change being told broke that the parts act on: those of
    // edgeViolations() on a bus whose parts are at the edge, else none.
    uint16_t edgeActs() const { return edgeActs_; }

private:
    friend class I2cDevice;  // answers through answer()

    static unsigned index(I2cLine line) { return static_cast<unsigned>(line); }
    // A line's level has changed (called only then: the analyser takes each
    // call as a flip of the line and does not test it again).
    void changed(I2cLine line, bool level, DriverId driver);
    // The entry of one line and level: what changed() does once it knows
    // them, and what a bound chip pin calls directly.
    template <I2cLine L, bool Level>
    [[gnu::noinline]] static void lineEdge(void* bus, DriverId driver);
    template <I2cLine L, bool Level>
    [[gnu::noinline]] static void lineEdgeAt(void* bus, DriverId driver, TruePs rough);
    template <I2cLine L, bool Level>
    [[gnu::always_inline]] inline void edge(DriverId driver, TruePs rough);
    template <I2cLine L, bool Level>
    [[gnu::always_inline]] inline bool laneEdge(DriverId driver, TruePs rough);
    [[gnu::noinline]] void refreshLane();
    [[gnu::noinline]] void laneAct(I2cDevice* device);
    template <bool Level>
    [[gnu::noinline]] void laneCondition(DriverId driver, TruePs rough);
    [[gnu::noinline]] void laneStartFall(DriverId driver, TruePs rough);
    void laneAfter(I2cDevice* device, bool plain);
    // The part on the bus pulls SDA low or lets it go (its acknowledge, a
    // bit it sends); while it is being told of a change the answer is
    // queued with no detour through changed().
    [[gnu::always_inline]] inline void answer(DriverId driver, bool low);
    template <I2cLine L, bool Level>
    [[gnu::always_inline]] inline bool quietEdge(DriverId driver, TruePs t);
    template <I2cLine L, bool Level>
    [[gnu::noinline]] void fullEdge(DriverId driver, TruePs t);
    // One change, measured and told; the line is known at compile time so
    // that each half of the analyser and of the part's decoder is inlined
    // on its own.
    template <I2cLine L>
    [[gnu::always_inline]] inline void dispatch(bool level, DriverId driver, TruePs t);
    template <I2cLine L>
    [[gnu::always_inline]] inline void tell(bool level);
    template <I2cLine L>
    [[gnu::noinline]] void tellFrom(bool level, size_t first);
    struct Change;
    inline void queue(I2cLine line, bool level, DriverId driver);
    [[gnu::noinline, gnu::cold]] void queueBehind(Change change);
    [[gnu::noinline]] void tellQueued();
    [[gnu::always_inline]] inline bool tellAnswer(Change change);
    void listenersChanged();

    // The analyser, one half per line.
    [[gnu::always_inline]] inline uint16_t observeScl(bool level, TruePs t);
    [[gnu::always_inline]] inline uint16_t observeSda(bool level, DriverId driver, TruePs t);
    [[gnu::noinline]] uint16_t observeCondition(bool level, TruePs since, TruePs t);
    // One measurement: nothing to do below a comparison unless it is short
    // or the smallest yet.
    [[gnu::always_inline]] uint16_t measure(I2cRule rule, TruePs value) {
        if (value >= floorOf(rule)) [[likely]] return 0;
        return record(static_cast<unsigned>(rule), value);
    }
    // The least value a measurement of `rule` must have to change nothing.
    TruePs floorOf(I2cRule rule) const { return floor_[static_cast<unsigned>(rule)]; }
    [[gnu::noinline]] uint16_t record(unsigned rule, TruePs value);
    void pairFloors();

    struct Change {
        I2cLine line;
        bool level;
        DriverId driver;
    };

    // The analyser's view of the wires: the levels as told and the times of
    // the last edges.
    struct Watch {
        bool scl = true;
        bool sda = true;
        bool busy = false;        // between a START and a STOP
        bool afterStart = false;  // no SCL fall since the START
        bool sdaPulse = false;    // SDA changed while SCL high, and SCL has not moved since
        bool stopped = false;     // a STOP has been seen
        TruePs sclRise = 0, sclFall = 0, sdaChange = 0;
        TruePs start = 0, stop = 0;
    };

    const Clock& clock_;
    std::string name_;
    std::vector<std::string> driverNames_;
    uint32_t slaveMask_ = 0;
    uint32_t lowMask_[2] = {0, 0};

    // The short way of the edges inside a message (see refreshLane and
    // laneEdge in the source): which edges may take it now.  One bit each,
    // so that an edge tests the lanes it may take in one go.
    enum Lane : uint8_t {
        kLaneOff = 0,        // none: every edge takes edge()
        kLaneShiftLow = 1,   // SCL low, the part shifting a byte in: a rise shifts a bit, data may change
        kLaneSampleLow = 2,  // SCL low, the part acknowledging or sending: a rise only samples, data may change
        kLaneShiftHigh = 4,  // SCL high in the middle of that byte: a fall only counts
        kLaneActHigh = 8,    // SCL high before a fall the part acts on: the fall goes to its decoder
        kLaneIdleHigh = 16,  // between messages, SCL high: a START (the part holding back at most a STOP)
        kLaneStartHigh = 32, // after a START the part holds back: the first fall of SCL
    };

    // The hot state of an edge, together.
    uint8_t lane_ = kLaneOff;
    bool dispatching_ = false;
    bool queued_ = false;  // a change waits in first_ (and perhaps more in pending_)
    uint16_t edgeViolations_ = 0;
    uint16_t edgeActs_ = 0;
    uint16_t actMask_ = 0;  // 0xFFFF while the parts are at the edge
    // The part that is the first listener, told directly; nullptr when the
    // first listener is something else or there is none.
    I2cDevice* head_ = nullptr;
    size_t heard_ = 0;  // listeners_.size()
    TruePs edgeTime_ = 0;
    uint64_t edges_ = 0;
    Watch watch_;
    // Per rule the least value a measurement must have to change nothing:
    // the limit, or the smallest value yet if that is larger.
    std::array<TruePs, kI2cRules> floor_;
    TruePs lowFloor_ = 0, highFloor_ = 0;  // the larger of Spike's and ClockLow's, ClockHigh's

    std::vector<I2cListener*> listeners_;
    std::vector<I2cDevice*> devices_;  // the parts among the listeners
    Change first_{};
    std::vector<Change> pending_;  // queued behind first_
    I2cTimingLimits limits_;
    std::array<TimingRule, kI2cRules> rules_;
    bool partsAtEdge_ = false;
};

// The first change queued while one is being told (nearly always the only
// one: a part's answer) waits in first_; any later ones line up behind it.
inline void I2cBus::queue(I2cLine line, bool level, DriverId driver) {
    if (queued_) [[unlikely]] {
        queueBehind(Change{line, level, driver});
        return;
    }
    first_ = Change{line, level, driver};
    queued_ = true;
}

// What drive() does for the part's SDA, with the queueing of an answer made
// while a change is being told (which is when a part answers) inline.
inline void I2cBus::answer(DriverId driver, bool low) {
    uint32_t& mask = lowMask_[index(I2cLine::Sda)];
    const bool before = mask == 0;
    const uint32_t bit = uint32_t{1} << driver;
    mask = low ? (mask | bit) : (mask & ~bit);
    const bool after = mask == 0;
    if (before == after) return;
    if (dispatching_) [[likely]] {
        ++edges_;
        queue(I2cLine::Sda, after, driver);
        return;
    }
    changed(I2cLine::Sda, after, driver);
}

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
    // The chip's GPIO model may pull and release the line itself: the same
    // bit of the same word as chipDrives, the same call when the level
    // changes.
    bool bindNet(simport::PinNet& net, const Clock& clock, const simport::RoughClock* rough) override {
        net.lowMask = bus_.lowMaskWord(line_);
        net.bit = uint32_t{1} << id_;
        net.driver = id_;
        net.rise = I2cBus::riseEntry(line_);
        net.fall = I2cBus::fallEntry(line_);
        net.ctx = &bus_;
        // The bus stamps its edges with its clock's rough look: the chip
        // may do that for it when the bus's clock is the board's.
        if (&bus_.clock() == &clock) {
            net.rough = rough;
            net.riseAt = I2cBus::riseAtEntry(line_);
            net.fallAt = I2cBus::fallAtEntry(line_);
        }
        return true;
    }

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
