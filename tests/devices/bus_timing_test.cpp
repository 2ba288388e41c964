// Timing on the wires: the bus's analyser against masters whose every
// interval is set by hand, the parts' input filters against narrow pulses,
// and what the parts do with a broken rule at the edge of their
// datasheet limits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <set>

#include "bitbang_master.h"
#include "fake_clock.h"
#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/pcf8574.h"

namespace {

using sim::I2cBus;
using sim::I2cRule;
using sim::kPsPerNs;
using sim::TruePs;
using testsupport::FakeClock;

constexpr TruePs ns(double v) { return static_cast<TruePs>(v * kPsPerNs); }

// The intervals a master keeps; by default standard mode's least values
// exactly.
struct Intervals {
    TruePs startSetup = ns(4700);
    TruePs startHold = ns(4000);
    TruePs low = ns(4700);
    TruePs high = ns(4000);
    TruePs dataSetup = ns(250);
    TruePs stopSetup = ns(4000);
    TruePs busFree = ns(4700);

    static Intervals none() { return Intervals{0, 0, 0, 0, 0, 0, 0}; }
};

// A bus master on the test's side of the wires that makes each interval
// exactly as long as it is told.  Data change `low - dataSetup` after SCL
// falls.  `glitch` puts one narrow pulse into a chosen bit of the next byte.
class TimedMaster {
public:
    struct Glitch {
        enum Kind { None, SdaLowWhileSclHigh, SclHighWhileLow } kind = None;
        unsigned bit = 0;  // 0 = the byte's first (most significant) bit
        TruePs width = 0;
    };

    TimedMaster(I2cBus& bus, FakeClock& clock, Intervals iv = {})
        : bus_(bus), clock_(clock), iv_(iv), id_(bus.addDriver("timed master")) {}

    Intervals& intervals() { return iv_; }
    Glitch glitch;

    void start() {
        if (!bus_.scl()) {
            // Repeated START, entered with SCL low after an acknowledge.
            after(iv_.low - iv_.dataSetup);
            sda(true);
            after(iv_.dataSetup);
            scl(true);
            after(iv_.startSetup);
        } else {
            after(iv_.busFree);
        }
        sda(false);
        after(iv_.startHold);
        scl(false);
    }
    void stop() {
        after(iv_.low - iv_.dataSetup);
        sda(false);
        after(iv_.dataSetup);
        scl(true);
        after(iv_.stopSetup);
        sda(true);
    }
    bool writeByte(uint8_t byte) {
        for (unsigned i = 0; i < 8; ++i) bit(((byte >> (7 - i)) & 1) != 0, i);
        glitch = Glitch{};
        return !bit(true, 8);
    }
    uint8_t readByte(bool ack) {
        uint8_t byte = 0;
        for (unsigned i = 0; i < 8; ++i) byte = static_cast<uint8_t>((byte << 1) | (bit(true, i) ? 1 : 0));
        bit(!ack, 8);
        return byte;
    }
    bool write(uint8_t address, const std::vector<uint8_t>& bytes) {
        start();
        bool ok = writeByte(static_cast<uint8_t>(address << 1));
        for (uint8_t b : bytes) ok = writeByte(b) && ok;
        stop();
        return ok;
    }

private:
    void scl(bool high) { bus_.driveScl(id_, !high); }
    void sda(bool high) { bus_.driveSda(id_, !high); }
    void after(TruePs dt) { clock_.advance(dt); }

    // One clock with SDA set to `value` (released for 1); returns SDA as
    // sampled while SCL is high.
    bool bit(bool value, unsigned index) {
        const bool here = glitch.kind != Glitch::None && glitch.bit == index;
        if (here && glitch.kind == Glitch::SclHighWhileLow) {
            after(iv_.low / 4);
            scl(true);
            after(glitch.width);
            scl(false);
            after(iv_.low - iv_.dataSetup - iv_.low / 4 - glitch.width);
        } else {
            after(iv_.low - iv_.dataSetup);
        }
        sda(value);
        after(iv_.dataSetup);
        scl(true);
        const bool sampled = bus_.sda();
        if (here && glitch.kind == Glitch::SdaLowWhileSclHigh) {
            after(iv_.high / 4);
            sda(false);
            after(glitch.width);
            sda(true);
            after(iv_.high - iv_.high / 4 - glitch.width);
        } else {
            after(iv_.high);
        }
        scl(false);
        return sampled;
    }

    I2cBus& bus_;
    FakeClock& clock_;
    Intervals iv_;
    I2cBus::DriverId id_;
};

constexpr uint8_t kExpander = 0x27;

// Two writes, the second after the bus-free time, and a write, repeated
// START and read: every interval the rules name occurs.
void everyInterval(TimedMaster& master) {
    master.write(kExpander, {0x5A});
    master.write(kExpander, {0xA5, 0x3C});
    master.start();
    master.writeByte(kExpander << 1);
    master.start();
    master.writeByte((kExpander << 1) | 1);
    master.readByte(false);
    master.stop();
}

TEST(BusTiming, MasterAtStandardModesLeastValuesBreaksNoRule) {
    FakeClock clock;
    I2cBus bus(clock, "lcd");
    sim::Pcf8574 expander(bus, kExpander);
    TimedMaster master(bus, clock);
    everyInterval(master);
    EXPECT_EQ(expander.latch(), 0x3C) << "the part took every byte";
    EXPECT_EQ(expander.reads(), 1u);
    EXPECT_EQ(bus.violations(), 0u);
    // The analyser measured each interval as made, to the picosecond.
    const struct {
        I2cRule rule;
        TruePs value;
    } made[] = {
        {I2cRule::StartHold, ns(4000)}, {I2cRule::StartSetup, ns(4700)}, {I2cRule::ClockLow, ns(4700)},
        {I2cRule::ClockHigh, ns(4000)}, {I2cRule::DataSetup, ns(250)},   {I2cRule::StopSetup, ns(4000)},
        {I2cRule::BusFree, ns(4700)},   {I2cRule::DataHold, ns(4450)},   {I2cRule::Spike, ns(4000)},
    };
    for (const auto& m : made) {
        EXPECT_EQ(bus.timing(m.rule).smallest, m.value) << sim::ruleName(m.rule);
        EXPECT_EQ(bus.timing(m.rule).limit, expander.timingLimits()[m.rule]) << sim::ruleName(m.rule);
    }
}

TEST(BusTiming, MasterWithoutDelaysIsReportedOnEveryRule) {
    // The same traffic with every interval 0, judged by each part's limits:
    // a rule is broken wherever its limit is above 0 (the expander's data
    // hold is 0, so nothing can break it).
    const struct {
        const char* part;
        sim::I2cTimingLimits limits;
    } parts[] = {
        {"expander", sim::Pcf8574::timingLimits()},
        {"sensor", sim::Bme280Model::timingLimits()},
    };
    for (const auto& p : parts) {
        FakeClock clock;
        I2cBus bus(clock, p.part);
        bus.requireTiming(p.limits);
        TimedMaster master(bus, clock, Intervals::none());
        everyInterval(master);
        for (unsigned i = 0; i < sim::kI2cRules; ++i) {
            const auto rule = static_cast<I2cRule>(i);
            const sim::TimingRule& r = bus.timing(rule);
            EXPECT_TRUE(r.measured()) << p.part << ", " << r.name;
            EXPECT_EQ(r.violations > 0, p.limits[rule] > 0) << p.part << ", " << r.name;
        }
    }
    EXPECT_GT(sim::Bme280Model::timingLimits()[I2cRule::DataHold], 0) << "so the sensor's case covers all nine";
}

TEST(BusTiming, PulseNarrowerThanThePartsFilterIsNotSeen) {
    // The expander filters pulses up to 100 ns: one on SDA while SCL is
    // high (in a bit of value 1) would otherwise be a START and a STOP,
    // ending the message before the byte; one on SCL (while SDA still holds
    // the bit before, a 0) an extra clock that shifts the byte.
    using Kind = TimedMaster::Glitch::Kind;
    const struct {
        Kind kind;
        TruePs width;
        bool seen;
    } cases[] = {
        {Kind::SdaLowWhileSclHigh, ns(60), false},  {Kind::SdaLowWhileSclHigh, ns(99), false},
        {Kind::SdaLowWhileSclHigh, ns(100), true},  {Kind::SdaLowWhileSclHigh, ns(400), true},
        {Kind::SclHighWhileLow, ns(40), false},     {Kind::SclHighWhileLow, ns(99), false},
        {Kind::SclHighWhileLow, ns(100), true},     {Kind::SclHighWhileLow, ns(500), true},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        I2cBus bus(clock, "lcd");
        sim::Pcf8574 expander(bus, kExpander);
        TimedMaster master(bus, clock);
        master.start();
        ASSERT_TRUE(master.writeByte(kExpander << 1));
        const uint8_t byte = c.kind == Kind::SclHighWhileLow ? 0x0F : 0xF7;
        master.glitch = {c.kind, c.kind == Kind::SclHighWhileLow ? 4u : 3u, c.width};
        master.writeByte(byte);
        master.stop();
        const std::string what = std::string(c.kind == Kind::SclHighWhileLow ? "SCL" : "SDA") + " pulse of " +
                                 std::to_string(c.width / kPsPerNs) + " ns";
        EXPECT_EQ(expander.latch() != byte, c.seen) << what;
        EXPECT_EQ(bus.timing(I2cRule::Spike).violations, c.seen ? 0u : 1u) << what;
        EXPECT_EQ(bus.timing(I2cRule::Spike).smallest, c.width) << what;
        // The analyser sees the pulse on the wire whatever the part does.
        if (c.kind == Kind::SdaLowWhileSclHigh) {
            EXPECT_TRUE(bus.timing(I2cRule::StopSetup).measured()) << what;
        }
        // The next message goes through either way.
        EXPECT_TRUE(master.write(kExpander, {0x42})) << what;
        EXPECT_EQ(expander.latch(), 0x42) << what;
    }
}

TEST(BusTiming, PartAtTheEdgeOfItsDatasheetLimitsActsOnTheBrokenRule) {
    // One interval short of standard mode.  A typical part counts it and
    // takes the byte; at the edge of its datasheet limits the expander misses
    // the START, the clock or the bit.
    struct Case {
        const char* what;
        I2cRule rule;
        void (*shorten)(Intervals&);
        bool atEdgeTakesByte;
    };
    const Case cases[] = {
        {"start hold 3 us", I2cRule::StartHold, [](Intervals& iv) { iv.startHold = ns(3000); }, false},
        {"clock high 3 us", I2cRule::ClockHigh, [](Intervals& iv) { iv.high = ns(3000); }, false},
        {"clock low 3 us", I2cRule::ClockLow, [](Intervals& iv) { iv.low = ns(3000); }, false},
        {"data set-up 100 ns", I2cRule::DataSetup, [](Intervals& iv) { iv.dataSetup = ns(100); }, false},
        {"bus free 2 us", I2cRule::BusFree, [](Intervals& iv) { iv.busFree = ns(2000); }, false},
    };
    for (const Case& c : cases) {
        for (bool atEdge : {false, true}) {
            FakeClock clock;
            I2cBus bus(clock, "lcd");
            bus.setPartsAtEdge(atEdge);
            sim::Pcf8574 expander(bus, kExpander);
            TimedMaster master(bus, clock);
            // A first message at standard mode, so that the bus-free time
            // before the second one counts.
            ASSERT_TRUE(master.write(kExpander, {0x00}));
            c.shorten(master.intervals());
            master.write(kExpander, {0x96});
            const std::string what = std::string(c.what) + (atEdge ? ", part at the edge" : ", typical part");
            EXPECT_GT(bus.timing(c.rule).violations, 0u) << what;
            EXPECT_EQ(expander.latch() == 0x96, !atEdge || c.atEdgeTakesByte) << what;
        }
    }
}

TEST(BusTiming, APartAloneOnTheBusIsToldAsBesideAnotherListener) {
    // A part that is the bus's only listener takes most edges by a short
    // way; with any other listener every edge takes the whole one.  The same
    // traffic, at the least values, with every interval 0, with single
    // intervals short and with pulses its filter takes or not, must leave
    // the same figures and the same part behind either way, whether the part
    // acts on broken rules or not.
    using Kind = TimedMaster::Glitch::Kind;
    struct Case {
        const char* what;
        Intervals iv;
        TimedMaster::Glitch glitch;
    };
    auto with = [](void (*change)(Intervals&)) {
        Intervals iv;
        change(iv);
        return iv;
    };
    const Case cases[] = {
        {"least values", Intervals{}, {}},
        {"no delays", Intervals::none(), {}},
        {"clock low short", with([](Intervals& i) { i.low = ns(1000); }), {}},
        {"clock high short", with([](Intervals& i) { i.high = ns(80); }), {}},
        {"data set-up short", with([](Intervals& i) { i.dataSetup = ns(20); }), {}},
        {"start hold short", with([](Intervals& i) { i.startHold = ns(300); }), {}},
        {"bus free short", with([](Intervals& i) { i.busFree = ns(1000); }), {}},
        // A STOP and the next START closer than the filter: a pulse on SDA
        // that the part never sees.
        {"bus free within the filter", with([](Intervals& i) { i.busFree = ns(30); }), {}},
        {"narrow SCL pulse", Intervals{}, {Kind::SclHighWhileLow, 4, ns(60)}},
        {"wide SCL pulse", Intervals{}, {Kind::SclHighWhileLow, 4, ns(300)}},
        {"narrow SDA pulse", Intervals{}, {Kind::SdaLowWhileSclHigh, 3, ns(60)}},
        {"wide SDA pulse", Intervals{}, {Kind::SdaLowWhileSclHigh, 3, ns(300)}},
    };
    struct Outcome {
        std::vector<std::pair<uint64_t, TruePs>> rules;
        uint8_t latch;
        std::vector<uint8_t> read;
        uint64_t writes, reads, edges;
        bool acked;
        bool operator==(const Outcome&) const = default;
    };
    // The expander (standard mode, a 100 ns filter): a write, a write whose
    // second byte may carry the glitch, a read; all of it twice.
    auto runExpander = [](const Case& c, bool atEdge, bool otherListener) {
        FakeClock clock;
        I2cBus bus(clock, "lcd");
        bus.setPartsAtEdge(atEdge);
        sim::Pcf8574 expander(bus, kExpander);
        std::unique_ptr<sim::I2cMonitor> monitor;
        if (otherListener) monitor = std::make_unique<sim::I2cMonitor>(bus);
        TimedMaster master(bus, clock, c.iv);
        // Twice, so that the second round meets values the bus has seen.
        bool acked = true;
        std::vector<uint8_t> read;
        for (int round = 0; round < 2; ++round) {
            acked = master.write(kExpander, {0x5A}) && acked;
            master.start();
            master.writeByte(kExpander << 1);
            master.glitch = c.glitch;
            acked = master.writeByte(0xF7) && acked;
            master.start();
            master.writeByte((kExpander << 1) | 1);
            read.push_back(master.readByte(false));
            master.stop();
        }
        Outcome o{{}, expander.latch(), read, expander.writes(), expander.reads(), bus.edges(), acked};
        for (const sim::TimingRule& r : bus.timing()) o.rules.emplace_back(r.violations, r.smallest);
        return o;
    };
    // The sensor (fast mode with its own data hold, a 50 ns filter): a
    // register write, then a burst read of three bytes (acknowledged by
    // the master, then not) from a register named in a byte that may carry
    // the glitch; all of it twice.
    auto runSensor = [](const Case& c, bool atEdge, bool otherListener) {
        FakeClock clock;
        I2cBus bus(clock, "sensor");
        bus.setPartsAtEdge(atEdge);
        sim::Bme280Model sensor(bus, 0x76);
        std::unique_ptr<sim::I2cMonitor> monitor;
        if (otherListener) monitor = std::make_unique<sim::I2cMonitor>(bus);
        TimedMaster master(bus, clock, c.iv);
        clock.advance(sim::Bme280Model::kStartupTime);
        bool acked = true;
        std::vector<uint8_t> read;
        for (int round = 0; round < 2; ++round) {
            acked = master.write(0x76, {0xF5, static_cast<uint8_t>(0x64 + round)}) && acked;
            master.start();
            acked = master.writeByte(0x76 << 1) && acked;
            master.glitch = c.glitch;
            acked = master.writeByte(0xF5) && acked;
            master.start();
            acked = master.writeByte((0x76 << 1) | 1) && acked;
            for (int i = 0; i < 3; ++i) read.push_back(master.readByte(i < 2));
            master.stop();
        }
        Outcome o{{}, sensor.peek(0xF5), read, 0, 0, bus.edges(), acked};
        for (const sim::TimingRule& r : bus.timing()) o.rules.emplace_back(r.violations, r.smallest);
        return o;
    };
    for (auto run : {+runExpander, +runSensor}) {
        const char* part = run == +runExpander ? "expander" : "sensor";
        for (const Case& c : cases) {
            for (bool atEdge : {false, true}) {
                const Outcome alone = run(c, atEdge, false);
                const Outcome beside = run(c, atEdge, true);
                EXPECT_TRUE(alone == beside) << part << ", " << c.what << (atEdge ? ", parts at the edge" : "");
            }
        }
    }
}

TEST(BusTiming, StrictestPartOnTheBusSetsTheLimits) {
    FakeClock clock;
    I2cBus bus(clock, "mixed");
    sim::Bme280Model sensor(bus, 0x76);
    sim::Pcf8574 expander(bus, kExpander);
    const sim::I2cTimingLimits& l = bus.limits();
    EXPECT_EQ(l[I2cRule::StartHold], ns(4000)) << "standard mode, from the expander";
    EXPECT_EQ(l[I2cRule::DataHold], ns(80)) << "the sensor's own";
    EXPECT_EQ(l[I2cRule::DataSetup], ns(250)) << "standard mode's, above the sensor's 160 ns";
    EXPECT_EQ(l[I2cRule::Spike], ns(100)) << "the expander's wider filter";
}

TEST(BusTiming, EveryShortValueCountsAndTheSmallestIsKept) {
    // Messages with the clock low for a set time, judged first by fast
    // mode's 1.3 us and then, once a standard-mode part has joined, by its
    // 4.7 us: a value below the limit counts whether or not it is the
    // smallest yet, one at or above it never does.
    FakeClock clock;
    I2cBus bus(clock, "bus");
    bus.requireTiming(sim::I2cTimingLimits::fastMode());
    TimedMaster master(bus, clock);
    const struct {
        bool standardJoins;  // before this message
        TruePs low;
        bool counts;
        TruePs smallest;
    } steps[] = {
        {false, ns(2000), false, ns(2000)}, {false, ns(1500), false, ns(1500)}, {false, ns(1800), false, ns(1500)},
        {false, ns(1300), false, ns(1300)}, {true, ns(1800), true, ns(1300)},   {false, ns(1000), true, ns(1000)},
        {false, ns(1200), true, ns(1000)},  {false, ns(4700), false, ns(1000)}, {false, ns(1000), true, ns(1000)},
    };
    for (const auto& step : steps) {
        if (step.standardJoins) bus.requireTiming(sim::I2cTimingLimits::standardMode());
        const uint64_t before = bus.timing(I2cRule::ClockLow).violations;
        master.intervals().low = step.low;
        master.write(0x10, {0x55});
        const std::string what = "clock low " + std::to_string(step.low / kPsPerNs) + " ns";
        // Ten clocks a byte and the one before the STOP, each low as long.
        EXPECT_EQ(bus.timing(I2cRule::ClockLow).violations - before, step.counts ? 19u : 0u) << what;
        EXPECT_EQ(bus.timing(I2cRule::ClockLow).smallest, step.smallest) << what;
    }
}

TEST(BusTiming, StopHeldByTheFilterCountsWhenThePartIsUnplugged) {
    // The STOP that ends a burst read waits in the sensor's filter for the
    // next edge; unplugged before one comes, the part must still have seen
    // it, or it would keep its data registers frozen for the read.
    FakeClock clock;
    I2cBus bus(clock, "sensor");
    sim::Bme280Model sensor(bus, 0x76);
    testsupport::BitBangMaster master(bus, clock);
    clock.advance(sim::Bme280Model::kStartupTime);
    sensor.setAmbient(sim::Ambient{20.0, 101325.0, 50.0});
    ASSERT_TRUE(master.writeRegister(0x76, 0xF4, 0x27));  // normal mode, T and P x1
    clock.advance(sim::kPsPerSecond);
    const auto first = master.readRegisters(0x76, 0xFA, 3);
    sensor.connect(false);
    sensor.setAmbient(sim::Ambient{30.0, 101325.0, 50.0});
    clock.advance(sim::kPsPerSecond);
    sensor.connect(true);
    EXPECT_NE(sensor.peek(0xFA), first[0]) << "a new measurement, taken while unplugged";
}

// ---------------------------------------------------------------- LCD controller

using Lcd = sim::Hd44780;

// One bus cycle of the controller's pins in 8-bit mode, each pin change at
// its own time from the cycle's start: RS and R/W set, E rises `as` later
// and stays high `pulse`; the new data come `dsw` before E falls; after the
// fall the data change again `dh` later and R/W `ah` later.  Changes that
// fall on the same instant reach the controller together, as the lines of
// one expander byte do.
struct Cycle {
    bool rs = false;
    bool rw = false;
    uint8_t data = 0x0C;  // display on
    TruePs as = ns(100), pulse = ns(600), dsw = ns(300), dh = ns(50), ah = ns(80);
};

class LcdPins {
public:
    explicit LcdPins(FakeClock& clock) : clock_(clock), lcd(clock) {}

    // Runs `c` starting `gap` after the previous cycle's last change.
    void cycle(const Cycle& c, TruePs gap = 50 * sim::kPsPerUs) {
        const TruePs t0 = clock_.now() + gap;
        const TruePs fall = t0 + c.as + c.pulse;
        struct Change {
            TruePs at;
            int what;  // 0 RS/RW, 1 E, 2 data, 3 data after, 4 R/W after
        };
        std::vector<Change> changes = {{t0, 0}, {t0 + c.as, 1}, {fall - c.dsw, 2}, {fall, 1}, {fall + c.dh, 3},
                                       {fall + c.ah, 4}};
        std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
        for (size_t i = 0; i < changes.size();) {
            const TruePs at = changes[i].at;
            for (; i < changes.size() && changes[i].at == at; ++i) {
                switch (changes[i].what) {
                    case 0: rs_ = c.rs, rw_ = c.rw; break;
                    case 1: e_ = !e_; break;
                    case 2: data_ = c.data; break;
                    case 3: data_ = static_cast<uint8_t>(~c.data); break;
                    case 4: rw_ = !c.rw; break;
                }
            }
            clock_.set(at);
            lcd.setInputs(rs_, rw_, e_, data_);
        }
    }
    std::set<unsigned> broken() const {
        std::set<unsigned> out;
        for (unsigned i = 0; i < Lcd::kRules; ++i) {
            if (lcd.timing()[i].violations > 0) out.insert(i);
        }
        return out;
    }

private:
    FakeClock& clock_;
    bool rs_ = false, rw_ = false, e_ = false;
    uint8_t data_ = 0;

public:
    Lcd lcd;
};

TEST(LcdTiming, EachPinRuleBrokenAlone) {
    const struct {
        const char* what;
        Cycle cycle;
        std::set<unsigned> broken;
    } cases[] = {
        {"a cycle with room on every side", Cycle{}, {}},
        {"RS set in the same step as E rises", [] { Cycle c; c.as = 0; return c; }(), {Lcd::AddressSetup}},
        {"E high 300 ns", [] { Cycle c; c.pulse = ns(300); c.dsw = ns(200); return c; }(), {Lcd::EnableWidth}},
        {"data 100 ns before E falls", [] { Cycle c; c.dsw = ns(100); return c; }(), {Lcd::DataSetup}},
        // Lines of one step change together: no order between them, so
        // the change is 0 ns from the fall on either side.
        {"data changed with E's fall", [] { Cycle c; c.dh = 0; return c; }(), {Lcd::DataSetup, Lcd::DataHold}},
        {"R/W changed with E's fall", [] { Cycle c; c.ah = 0; return c; }(), {Lcd::AddressHold}},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        LcdPins pins(clock);
        pins.cycle(Cycle{}, 20 * sim::kPsPerMs);  // after the power-on reset
        pins.cycle(c.cycle);
        EXPECT_EQ(pins.broken(), c.broken) << c.what;
        EXPECT_EQ(pins.lcd.instructions(), 2u) << c.what << ": a typical part takes it all the same";
    }
}

TEST(LcdTiming, StrobesTooCloseAndWritesWhileBusy) {
    FakeClock clock;
    LcdPins pins(clock);
    pins.cycle(Cycle{}, 20 * sim::kPsPerMs);
    // A read of the busy flag 100 ns after the write's last change: its E
    // rises 880 ns after the write's.
    Cycle read;
    read.rw = true;
    pins.cycle(read, ns(100));
    EXPECT_EQ(pins.broken(), std::set<unsigned>{Lcd::EnableCycle});
    EXPECT_EQ(pins.lcd.timing()[Lcd::EnableCycle].smallest, ns(880));
    // Another instruction 10 us after the first: it is still executing.
    pins.cycle(Cycle{}, 10 * sim::kPsPerUs);
    EXPECT_EQ(pins.broken(), (std::set<unsigned>{Lcd::EnableCycle, Lcd::AfterBusy}));
    EXPECT_EQ(pins.lcd.lostWhileBusy(), 1u);
    EXPECT_LT(pins.lcd.timing()[Lcd::AfterBusy].smallest, 0) << "written before the busy flag cleared";
}

TEST(LcdTiming, InitialisationWaitsAfterPowerOn) {
    const struct {
        const char* what;
        TruePs first, second, third;  // the gaps before the three function sets
        std::set<unsigned> broken;
    } cases[] = {
        {"waits kept", 20 * sim::kPsPerMs, 5 * sim::kPsPerMs, 200 * sim::kPsPerUs, {}},
        {"first too soon", 12 * sim::kPsPerMs, 5 * sim::kPsPerMs, 200 * sim::kPsPerUs, {Lcd::PowerOnWait}},
        {"second too soon", 20 * sim::kPsPerMs, 2 * sim::kPsPerMs, 200 * sim::kPsPerUs, {Lcd::InitWait1}},
        {"third too soon", 20 * sim::kPsPerMs, 5 * sim::kPsPerMs, 50 * sim::kPsPerUs, {Lcd::InitWait2}},
    };
    for (const auto& c : cases) {
        for (bool atEdge : {false, true}) {
            FakeClock clock;
            LcdPins pins(clock);
            pins.lcd.setAtEdge(atEdge);
            Cycle set8;
            set8.data = 0x30;
            pins.cycle(set8, c.first);
            pins.cycle(set8, c.second);
            pins.cycle(set8, c.third);
            const std::string what = std::string(c.what) + (atEdge ? ", part at the edge" : ", typical part");
            EXPECT_EQ(pins.broken(), c.broken) << what;
            EXPECT_EQ(pins.lcd.instructions(), atEdge ? 3 - c.broken.size() : 3u) << what << ": an early step is ignored";
        }
    }
}

TEST(LcdTiming, PartAtTheEdgeLatchesWhatTheBrokenRuleGives) {
    struct Case {
        const char* what;
        Cycle cycle;
        bool (*typical)(const Lcd&);
        bool (*atEdge)(const Lcd&);
    };
    Cycle data;  // a data write whose RS rises in the step that raises E
    data.rs = true;
    data.as = 0;
    Cycle shortPulse;
    shortPulse.pulse = ns(300);
    shortPulse.dsw = ns(200);
    Cycle late;  // display on (0x0C) only 100 ns before E falls; other lines before
    late.dsw = ns(100);
    const Case cases[] = {
        {"RS set up too late", data, [](const Lcd& l) { return l.dataWrites() == 1 && l.instructions() == 1; },
         [](const Lcd& l) { return l.dataWrites() == 0; }},
        {"E pulse too short", shortPulse, [](const Lcd& l) { return l.instructions() == 2; },
         [](const Lcd& l) { return l.instructions() == 1; }},
        {"data set up too late", late, [](const Lcd& l) { return l.displayOn(); },
         [](const Lcd& l) { return !l.displayOn() && l.instructions() == 2; }},
    };
    for (const Case& c : cases) {
        for (bool atEdge : {false, true}) {
            FakeClock clock;
            LcdPins pins(clock);
            pins.lcd.setAtEdge(atEdge);
            Cycle off;
            off.data = 0x08;
            pins.cycle(off, 20 * sim::kPsPerMs);
            pins.cycle(c.cycle);
            EXPECT_TRUE(atEdge ? c.atEdge(pins.lcd) : c.typical(pins.lcd))
                << c.what << (atEdge ? ", part at the edge" : ", typical part");
        }
    }
}

// ---------------------------------------------------------------- sensor

TEST(SensorTiming, AccessDuringStartUpAfterPowerOnAndSoftReset) {
    for (bool atEdge : {false, true}) {
        FakeClock clock;
        I2cBus bus(clock, "sensor");
        bus.setPartsAtEdge(atEdge);
        sim::Bme280Model sensor(bus, 0x76);
        testsupport::BitBangMaster master(bus, clock);
        const auto& startup = sensor.timing()[sim::Bme280Model::StartupTime];
        const std::string what = atEdge ? "part at the edge" : "typical part";
        // A register read addresses the part twice (register, then data):
        // at the edge the first is not answered and the read ends there.
        clock.advance(sim::kPsPerMs);
        const auto early = master.readRegisters(0x76, 0xD0, 1);
        EXPECT_EQ(startup.violations, atEdge ? 1u : 2u) << what;
        EXPECT_EQ(early.empty(), atEdge) << what;
        EXPECT_GT(startup.smallest, sim::kPsPerMs);
        EXPECT_LT(startup.smallest, sim::kPsPerMs + 100 * sim::kPsPerUs);
        clock.advance(2 * sim::kPsPerMs);
        EXPECT_EQ(master.readRegisters(0x76, 0xD0, 1), std::vector<uint8_t>{0x60}) << what;
        EXPECT_EQ(startup.violations, atEdge ? 1u : 2u) << what;
        // A soft reset starts the time again.
        ASSERT_TRUE(master.writeRegister(0x76, 0xE0, 0xB6));
        EXPECT_EQ(master.readRegisters(0x76, 0xD0, 1).empty(), atEdge) << what;
        EXPECT_EQ(startup.violations, atEdge ? 2u : 4u) << what;
        EXPECT_LT(startup.smallest, 100 * sim::kPsPerUs);
    }
}

TEST(SensorTiming, ReadBeforeAForcedConversionEnds) {
    FakeClock clock;
    I2cBus bus(clock, "sensor");
    sim::Bme280Model sensor(bus, 0x76);
    testsupport::BitBangMaster master(bus, clock);
    clock.advance(sim::Bme280Model::kStartupTime);
    const auto& rule = sensor.timing()[sim::Bme280Model::ForcedRead];
    // Temperature and pressure once each, forced: 5.5 ms.
    ASSERT_TRUE(master.writeRegister(0x76, 0xF4, 0x25));
    const auto before = master.readRegisters(0x76, 0xF7, 6);
    EXPECT_EQ(rule.violations, 1u);
    EXPECT_EQ(before[3], 0x80) << "the previous (reset) value";
    EXPECT_LT(rule.smallest, -5 * sim::kPsPerMs);
    clock.advance(6 * sim::kPsPerMs);
    const auto after = master.readRegisters(0x76, 0xF7, 6);
    EXPECT_EQ(rule.violations, 1u);
    EXPECT_NE(after[3], 0x80) << "the measurement's result";
    // Normal mode keeps its results consistent through a burst: no rule.
    ASSERT_TRUE(master.writeRegister(0x76, 0xF4, 0x27));
    master.readRegisters(0x76, 0xF7, 6);
    EXPECT_EQ(rule.violations, 1u);
}

}  // namespace
