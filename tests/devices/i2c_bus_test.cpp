// The bus wires, the slave decoder, the monitor, the value change dump and
// the port expander, all driven from the pins by a bit-banging master.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bitbang_master.h"
#include "fake_clock.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/i2c_device.h"
#include "sim/devices/pcf8574.h"

namespace {

using sim::I2cBus;
using sim::I2cLine;
using testsupport::BitBangMaster;
using testsupport::FakeClock;

// A slave that keeps a log of what the decoder reported and answers reads
// with a counting sequence.
class ScratchDevice final : public sim::I2cDevice {
public:
    // `filter`: the widest pulse its inputs suppress (none by default).
    ScratchDevice(I2cBus& bus, uint8_t address, sim::TruePs filter = 0)
        : I2cDevice(bus, address, "scratch", withFilter(filter)) {}

    std::string log;
    std::vector<uint8_t> written;
    uint8_t next = 0xA5;
    bool ackWrites = true;

private:
    static sim::I2cTimingLimits withFilter(sim::TruePs filter) {
        sim::I2cTimingLimits limits;
        limits[sim::I2cRule::Spike] = filter;
        return limits;
    }
    void onAddressed(bool read) override { log += read ? "R" : "W"; }
    bool onWrite(uint8_t byte) override {
        written.push_back(byte);
        log += "w";
        return ackWrites;
    }
    uint8_t onRead() override {
        log += "r";
        return next++;
    }
    void onEnd(bool stop) override { log += stop ? "P" : "Sr"; }
};

TEST(I2cBusTest, LinesAreWiredAndWithPullUps) {
    FakeClock clock;
    I2cBus bus(clock, "bus");
    const auto a = bus.addDriver("a");
    const auto b = bus.addDriver("b");
    EXPECT_TRUE(bus.scl());
    EXPECT_TRUE(bus.sda());
    bus.driveSda(a, true);
    bus.driveSda(b, true);
    EXPECT_FALSE(bus.sda());
    bus.driveSda(a, false);
    EXPECT_FALSE(bus.sda()) << "one driver still pulls low";
    bus.driveSda(b, false);
    EXPECT_TRUE(bus.sda());
    EXPECT_TRUE(bus.scl()) << "the lines are independent";
}

// A listener that pulls SDA low whenever SCL falls, as a slave does for an
// acknowledge, and one that records the order of what it hears.
struct AckOnFall final : sim::I2cListener {
    I2cBus& bus;
    I2cBus::DriverId id;
    explicit AckOnFall(I2cBus& b) : bus(b), id(b.addDriver("acker")) {}
    void lineChanged(I2cLine line, bool level) override {
        if (line == I2cLine::Scl && !level) bus.driveSda(id, true);
    }
};
struct Recorder final : sim::I2cListener {
    std::string seen;
    void lineChanged(I2cLine line, bool level) override {
        seen += line == I2cLine::Scl ? "C" : "D";
        seen += level ? "1 " : "0 ";
    }
};

TEST(I2cBusTest, ReactionToAnEdgeIsVisibleAtOnceAndHeardInOrder) {
    FakeClock clock;
    I2cBus bus(clock, "bus");
    Recorder before;
    AckOnFall acker(bus);
    Recorder after;
    bus.addListener(&before);
    bus.addListener(&acker);
    bus.addListener(&after);
    const auto master = bus.addDriver("master");
    bus.driveScl(master, true);
    EXPECT_FALSE(bus.sda()) << "the master's next read must see the reaction";
    // Both recorders hear the clock edge first, then the data edge.
    EXPECT_EQ(before.seen, "C0 D0 ");
    EXPECT_EQ(after.seen, "C0 D0 ");
    bus.removeListener(&before);
    bus.removeListener(&acker);
    bus.removeListener(&after);
}

struct DecoderFixture : ::testing::Test {
    FakeClock clock;
    I2cBus bus{clock, "bus"};
    sim::I2cMonitor monitor{bus};
    ScratchDevice device{bus, 0x50};
    BitBangMaster master{bus, clock};
};

TEST_F(DecoderFixture, WriteIsAcknowledgedAndEndsWithStop) {
    EXPECT_TRUE(master.write(0x50, {0x12, 0x34}));
    EXPECT_EQ(device.written, (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(device.log, "WwwP");
    EXPECT_EQ(monitor.text(), "S A0 A 12 A 34 A P");
}

TEST_F(DecoderFixture, OtherAddressIsNotAcknowledged) {
    EXPECT_FALSE(master.write(0x51, {0x12}));
    EXPECT_TRUE(device.log.empty());
    EXPECT_EQ(monitor.text(), "S A2 N P");
    EXPECT_TRUE(bus.sda());
}

TEST_F(DecoderFixture, NotAcknowledgedDataByteShowsAsN) {
    device.ackWrites = false;
    EXPECT_FALSE(master.write(0x50, {0x01, 0x02}));
    EXPECT_EQ(monitor.text(), "S A0 A 01 N 02 N P");
    EXPECT_EQ(device.written, (std::vector<uint8_t>{0x01, 0x02}));
}

TEST_F(DecoderFixture, ReadSendsBitsAndStopsAtTheMastersNack) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(master.read(0x50, bytes, 3));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA5, 0xA6, 0xA7}));
    EXPECT_EQ(monitor.text(), "S A1 A A5 A A6 A A7 N P");
    EXPECT_EQ(device.log, "RrrrP");
    EXPECT_TRUE(bus.sda()) << "the slave let go after the last bit";
}

TEST_F(DecoderFixture, RepeatedStartEndsTheWriteAndStartsTheRead) {
    const auto bytes = master.readRegisters(0x50, 0x0F, 2);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA5, 0xA6}));
    EXPECT_EQ(device.log, "WwSrRrrP");
    EXPECT_EQ(monitor.text(), "S A0 A 0F A Sr A1 A A5 A A6 N P");
}

TEST_F(DecoderFixture, StartAfterStopIsAPlainStart) {
    master.write(0x50, {});
    master.write(0x50, {});
    EXPECT_EQ(monitor.text(), "S A0 A P S A0 A P");
    const auto w = monitor.writes(0x50);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0].empty());
}

// The part on the bus is told with a direct call while it is the first
// listener, and through the loop otherwise: both must hear, and make others
// hear, the same changes in the same order, its answers included.
TEST(I2cBusTest, PartToldDirectlyOrThroughTheLoopIsHeardAlike) {
    std::string seen[2], log[2];
    for (int partFirst = 0; partFirst < 2; ++partFirst) {
        FakeClock clock;
        I2cBus bus(clock, "bus");
        Recorder probe;
        if (!partFirst) bus.addListener(&probe);
        ScratchDevice device(bus, 0x50);
        if (partFirst) bus.addListener(&probe);
        BitBangMaster master(bus, clock);
        master.write(0x50, {0x12, 0x80});
        master.readRegisters(0x50, 0x0F, 2);
        bus.removeListener(&probe);
        seen[partFirst] = probe.seen;
        log[partFirst] = device.log;
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(log[1], log[0]);
    EXPECT_EQ(log[1], "WwwPWwSrRrrP");
}

// Probes of the value change dump come and go between messages; a part
// unplugged and plugged in again is heard after them.  Whoever listens
// hears every edge while it does, and the part decodes every message.
TEST(I2cBusTest, ListenersComingAndGoingMidRunHearEveryEdge) {
    FakeClock clock;
    I2cBus bus(clock, "bus");
    ScratchDevice device(bus, 0x50);
    BitBangMaster master(bus, clock);
    Recorder probe;
    auto heard = [](const Recorder& r) { return static_cast<uint64_t>(std::count(r.seen.begin(), r.seen.end(), ' ')); };

    master.write(0x50, {1});  // the part alone
    uint64_t from = bus.edges();
    bus.addListener(&probe);  // behind the part
    master.write(0x50, {2});
    device.connect(false);
    device.connect(true);  // now behind the probe
    master.write(0x50, {3});
    {
        sim::I2cMonitor monitor(bus);  // a third, for one message
        master.write(0x50, {4});
        EXPECT_EQ(monitor.text(), "S A0 A 04 A P") << "the part's acknowledges, heard in order";
    }
    bus.removeListener(&probe);  // the part is first again
    EXPECT_EQ(heard(probe), bus.edges() - from);
    const uint64_t before = heard(probe);
    master.write(0x50, {5});
    EXPECT_EQ(heard(probe), before) << "nothing after it left";
    EXPECT_EQ(device.written, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(device.log, "WwPWwPWwPWwPWwP");
}

// Most edges in the middle of a byte take a short way while the part is the
// bus's only listener.  A listener that joins at any edge of a write and a
// read (in the middle of a byte, before the fall that ends it, during an
// acknowledge, while the part sends, at a START or STOP) hears every edge
// from there on, as one that listened from the start heard them, and one
// that leaves again at any later edge changes nothing the part does or the
// bus measured.  With parts that hold conditions back for their filter and
// one that takes them at once.
TEST(I2cBusTest, ListenerJoiningOrLeavingAtAnyEdgeIsNeverPassedBy) {
    struct Step {
        bool scl;  // else SDA
        bool high;
    };
    // A write of two bytes, a register read of two with a repeated START,
    // as BitBangMaster makes them, one line change of the master a step.
    std::vector<Step> steps;
    auto line = [&](bool scl, bool high) { steps.push_back({scl, high}); };
    auto start = [&] { line(false, true), line(true, true), line(false, false), line(true, false); };
    auto stop = [&] { line(false, false), line(true, true), line(false, true); };
    auto writeByte = [&](uint8_t b) {
        for (int bit = 7; bit >= 0; --bit) line(false, ((b >> bit) & 1) != 0), line(true, true), line(true, false);
        line(false, true), line(true, true), line(true, false);
    };
    auto readByte = [&](bool ack) {
        line(false, true);
        for (int bit = 0; bit < 8; ++bit) line(true, true), line(true, false);
        line(false, !ack), line(true, true), line(true, false), line(false, true);
    };
    // Twice: the bus takes the first value of each interval the whole way
    // (it is the smallest yet), so only the second round has STARTs and
    // STOPs that the short way may take.
    auto traffic = [&](uint8_t address) {
        for (int round = 0; round < 2; ++round) {
            start(), writeByte(address << 1), writeByte(0x5A), writeByte(0x96), stop();
            start(), writeByte(address << 1), writeByte(0x0F), start(), writeByte((address << 1) | 1);
            readByte(true), readByte(false), stop();
        }
    };

    struct Record final : sim::I2cListener {
        const FakeClock& clock;
        std::vector<std::string> heard;
        explicit Record(const FakeClock& c) : clock(c) {}
        void lineChanged(I2cLine line, bool level) override {
            heard.push_back(std::to_string(clock.now()) + (line == I2cLine::Scl ? " C" : " D") + (level ? "1" : "0"));
        }
    };
    struct Outcome {
        std::vector<std::pair<uint64_t, sim::TruePs>> rules;
        std::string part;
        uint64_t edges;
        bool operator==(const Outcome&) const = default;
    };
    // `join`, `leave`: the steps before which the listener is added and
    // taken off again (steps.size() for never).
    enum Part { Plain, Filtering, Expander };
    auto run = [&](Part kind, size_t join, size_t leave, std::vector<std::string>* heard) {
        FakeClock clock;
        I2cBus bus(clock, "bus");
        std::unique_ptr<ScratchDevice> scratch;
        std::unique_ptr<sim::Pcf8574> pcf;
        const bool expander = kind == Expander;
        if (expander) {
            pcf = std::make_unique<sim::Pcf8574>(bus, 0x27);
        } else {
            scratch = std::make_unique<ScratchDevice>(bus, 0x27, kind == Filtering ? 80 * sim::kPsPerNs : 0);
        }
        const auto master = bus.addDriver("master");
        Record record(clock);
        steps.clear();
        traffic(0x27);
        Outcome o;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (i == join) bus.addListener(&record);
            if (i == leave) bus.removeListener(&record);
            clock.advance(2500 * sim::kPsPerNs);
            if (steps[i].scl) {
                bus.driveScl(master, !steps[i].high);
            } else {
                bus.driveSda(master, !steps[i].high);
            }
            // What the part has done so far, after every step: a START or
            // STOP taken later than the whole way takes it shows.
            o.part += (expander ? std::to_string(pcf->latch()) : scratch->log) + ",";
        }
        if (join < steps.size() && leave >= steps.size()) bus.removeListener(&record);
        for (const sim::TimingRule& r : bus.timing()) o.rules.emplace_back(r.violations, r.smallest);
        o.part += expander ? std::to_string(pcf->writes()) + " " + std::to_string(pcf->reads())
                           : std::to_string(scratch->next);
        o.edges = bus.edges();
        if (heard) *heard = record.heard;
        return o;
    };
    for (Part kind : {Plain, Filtering, Expander}) {
        const char* part = kind == Expander ? "expander" : kind == Filtering ? "part with a filter" : "plain part";
        std::vector<std::string> all;
        const Outcome reference = run(kind, 0, SIZE_MAX, &all);
        const Outcome alone = run(kind, SIZE_MAX, SIZE_MAX, nullptr);
        ASSERT_TRUE(alone == reference) << part;
        ASSERT_EQ(all.size(), reference.edges) << part << ": the listener from the start hears every edge";
        const size_t n = steps.size();
        for (size_t join = 1; join < n; ++join) {
            std::vector<std::string> heard;
            EXPECT_TRUE(run(kind, join, SIZE_MAX, &heard) == reference) << part << ", joining at step " << join;
            // What the listener from the start heard from this step on.
            std::vector<std::string> before;
            run(kind, 0, join, &before);
            const std::vector<std::string> rest(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
            EXPECT_EQ(heard, rest) << part << ", joining at step " << join;
            EXPECT_TRUE(run(kind, join, join + 5, nullptr) == reference)
                << part << ", leaving at step " << join + 5;
        }
    }
}

// A STOP and the next START closer together than the part's filter make a
// pulse on SDA that it never sees: the message goes on, the clock of the
// STOP shifts a bit in and the next address is taken, shifted by it, as a
// data byte.  The same whether the part is told alone or beside another
// listener, on every round (the bus takes the first of each interval the
// whole way, as the smallest yet; after that a filtering part alone on the
// bus gets its conditions by a short way).
TEST(I2cBusTest, StopAndStartInsideThePartsFilterAreNeverSeen) {
    std::string logs[2];
    std::vector<uint8_t> written[2];
    for (int beside = 0; beside < 2; ++beside) {
        FakeClock clock;
        I2cBus bus(clock, "bus");
        ScratchDevice device(bus, 0x50, 80 * sim::kPsPerNs);
        Recorder recorder;
        if (beside) bus.addListener(&recorder);
        BitBangMaster master(bus, clock);
        for (int round = 0; round < 3; ++round) {
            master.start();
            master.writeByte(0xA0);
            master.writeByte(static_cast<uint8_t>(round));
            master.sda(false);
            master.scl(true);
            // STOP, and 30 ns later (the master's wait after it taken back)
            // a START again.
            master.sda(true);
            clock.set(clock.now() - 2500 * sim::kPsPerNs + 30 * sim::kPsPerNs);
            master.sda(false);
            master.scl(false);
            master.writeByte(0xA0);
            master.stop();
            clock.advance(20 * sim::kPsPerUs);
        }
        if (beside) bus.removeListener(&recorder);
        logs[beside] = device.log;
        written[beside] = device.written;
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(written[0], written[1]);
    // The last STOP waits in the filter for an edge that never comes.
    EXPECT_EQ(logs[1], "WwwPWwwPWww");
    EXPECT_EQ(written[1], (std::vector<uint8_t>{0, 0x50, 1, 0x50, 2, 0x50}));
}

// A listener that joins while a change is being told (here: added by the
// part as it takes a byte) hears that change and the part's answer to it,
// as it would from the loop over all listeners.
TEST(I2cBusTest, ListenerJoiningDuringAChangeHearsItAndTheAnswer) {
    struct JoiningDevice final : sim::I2cDevice {
        JoiningDevice(I2cBus& bus, Recorder& r) : I2cDevice(bus, 0x50, "joining"), recorder(r) {}
        Recorder& recorder;
        bool joined = false;
        void onAddressed(bool) override {}
        bool onWrite(uint8_t) override {
            if (!joined) bus().addListener(&recorder);
            joined = true;
            return true;
        }
        uint8_t onRead() override { return 0; }
        void onEnd(bool) override {}
    };
    FakeClock clock;
    I2cBus bus(clock, "bus");
    Recorder recorder;
    JoiningDevice device(bus, recorder);
    BitBangMaster master(bus, clock);
    master.write(0x50, {0x13});  // the last bit a 1, so that the acknowledge changes SDA
    bus.removeListener(&recorder);
    // The fall of SCL that ends the byte and the acknowledge; the clock of
    // the acknowledge, the part letting go, and the STOP.
    EXPECT_EQ(recorder.seen, "C0 D0 C1 C0 D1 D0 C1 D1 ");
}

// A device torn down in the middle of a read (the world ends its run) lets
// go of the data line without hearing its own release.
TEST(I2cDeviceTest, TornDownWhileHoldingTheDataLineReleasesIt) {
    FakeClock clock;
    I2cBus bus{clock, "bus"};
    BitBangMaster master{bus, clock};
    auto device = std::make_unique<ScratchDevice>(bus, 0x50);
    device->next = 0x00;  // first data bit 0: the device pulls SDA low
    master.start();
    ASSERT_TRUE(master.writeByte((0x50 << 1) | 1));
    master.scl(true);  // the master clocks the first data bit in
    ASSERT_FALSE(bus.sda());
    device.reset();
    EXPECT_TRUE(bus.sda());
}

TEST(VcdWriterTest, DumpsHeaderInitialLevelsAndChangesWithTimes) {
    FakeClock clock;
    I2cBus lcd(clock, "lcd bus");
    I2cBus sensor(clock, "sensor");
    std::ostringstream out;
    {
        sim::VcdWriter vcd(out, clock);
        ASSERT_TRUE(vcd.watch(lcd));
        ASSERT_TRUE(vcd.watch(sensor));
        const auto m = lcd.addDriver("m");
        clock.set(1000);
        lcd.driveSda(m, true);
        EXPECT_FALSE(vcd.watch(lcd)) << "too late once the header is out";
        clock.set(2500);
        lcd.driveScl(m, true);
        lcd.driveSda(m, false);
    }
    const std::string expected =
        "$timescale 1ps $end\n"
        "$scope module board $end\n"
        "$scope module lcd_bus $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n$upscope $end\n"
        "$scope module sensor $end\n$var wire 1 # scl $end\n$var wire 1 $ sda $end\n$upscope $end\n"
        "$upscope $end\n$enddefinitions $end\n"
        "#0\n$dumpvars\n1!\n1\"\n1#\n1$\n$end\n"
        "#1000\n0\"\n"
        "#2500\n0!\n1\"\n";
    EXPECT_EQ(out.str(), expected);
}

// ---------------------------------------------------------------- expander

// Something on the port that can drive some lines and remembers what the
// port showed it.
struct PortProbe final : sim::PortPeripheral {
    std::vector<uint8_t> seen;
    uint8_t mask = 0;
    uint8_t levels = 0;
    void portChanged(uint8_t l) override { seen.push_back(l); }
    uint8_t drivenMask() const override { return mask; }
    uint8_t drivenLevels() const override { return levels; }
};

struct ExpanderFixture : ::testing::Test {
    FakeClock clock;
    I2cBus bus{clock, "bus"};
    sim::Pcf8574 expander{bus, 0x3F};
    PortProbe port;
    BitBangMaster master{bus, clock};
    void SetUp() override {
        expander.connect(&port);
        port.seen.clear();
    }
};

TEST_F(ExpanderFixture, EveryWrittenByteReachesThePortAtItsAcknowledge) {
    EXPECT_TRUE(master.write(0x3F, {0x08, 0x3C, 0x38}));
    EXPECT_EQ(port.seen, (std::vector<uint8_t>{0x08, 0x3C, 0x38}));
    EXPECT_EQ(expander.latch(), 0x38);
    EXPECT_FALSE(master.write(0x27, {0x00})) << "only its own address";
    EXPECT_EQ(expander.latch(), 0x38);
}

TEST_F(ExpanderFixture, ReadReturnsLineLevelsOfTheQuasiBidirectionalPort) {
    master.write(0x3F, {0xF6});
    // The peripheral drives the upper lines: 1010 on lines written 1 shows
    // as driven; it cannot lift the lines written 0.
    port.mask = 0xF1;
    port.levels = 0xA1;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(master.read(0x3F, bytes, 1));
    EXPECT_EQ(bytes[0], 0xA6);
    // Undriven lines written 1 read high through the weak pull-up.
    port.mask = 0;
    ASSERT_TRUE(master.read(0x3F, bytes, 1));
    EXPECT_EQ(bytes[0], 0xF6);
}

}  // namespace
