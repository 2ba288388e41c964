// The value change dump: the writer and the bus probe on their own, then a
// short gpsdo-sim run's dump read back and the two buses decoded from it as
// a logic analyser would, acknowledge bits and the devices' answers included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report/pin_vcd.h"
#include "sim/devices/i2c_bus.h"
#include "read_file.h"

namespace fs = std::filesystem;
using app::report::BusVcdProbe;
using app::report::PinVcd;

namespace {

class HandClock final : public sim::Clock {
public:
    sim::TruePs now() const override { return now_; }
    sim::TruePs now_ = 0;
};

// A device that acknowledges: it pulls SDA low at the falling edge of SCL
// when told to, from inside the bus's own notification, as the models do.
class AckingDevice final : public sim::I2cListener {
public:
    explicit AckingDevice(sim::I2cBus& bus) : bus_(bus), id_(bus.addDriver("device")) { bus_.addListener(this); }
    ~AckingDevice() { bus_.removeListener(this); }
    void lineChanged(sim::I2cLine line, bool level) override {
        if (line == sim::I2cLine::Scl && !level && ackNext) {
            bus_.driveSda(id_, true);
            ackNext = false;
        }
    }
    void release() { bus_.driveSda(id_, false); }
    bool ackNext = false;

private:
    sim::I2cBus& bus_;
    sim::I2cBus::DriverId id_;
};

TEST(BusVcdProbe, WritesTheWireWhoeverDrivesIt) {
    HandClock clock;
    sim::I2cBus bus(clock, "sensor");
    const sim::I2cBus::DriverId chip = bus.addDriver("chip");
    std::ostringstream out;
    PinVcd vcd(out);
    const size_t led = vcd.declare("led");
    {
        AckingDevice device(bus);
        BusVcdProbe probe(vcd, bus, "scl", "sda");
        clock.now_ = 10;
        device.ackNext = true;
        bus.driveScl(chip, true);  // SCL falls: the device takes SDA at once
        clock.now_ = 20;
        bus.driveSda(chip, true);  // the chip too: no change on the wire
        bus.driveSda(chip, false);
        clock.now_ = 30;
        device.release();
        vcd.change(led, 30, false);
    }
    clock.now_ = 40;
    bus.driveScl(chip, false);  // the probe has gone: not written
    vcd.finish(50);
    EXPECT_EQ(out.str(),
              "$version gpsdo-sim $end\n$timescale 1 ps $end\n$scope module board $end\n"
              "$var wire 1 ! led $end\n$var wire 1 \" scl $end\n$var wire 1 # sda $end\n"
              "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\nx!\n1\"\n1#\n$end\n"
              "#10\n0\"\n0#\n#30\n1#\n0!\n#50\n");
}

// A dump of part of a run: the probe listens from the window's start, with
// the bus's levels then, and not after it is stopped.
TEST(BusVcdProbe, ListensOnlyBetweenStartAndStop) {
    HandClock clock;
    sim::I2cBus bus(clock, "lcd");
    const sim::I2cBus::DriverId chip = bus.addDriver("chip");
    std::ostringstream out;
    PinVcd vcd(out, std::numeric_limits<sim::TruePs>::max(), 100);
    BusVcdProbe probe(vcd, bus, "scl", "sda", false);
    EXPECT_FALSE(probe.listening());
    clock.now_ = 50;
    bus.driveSda(chip, true);  // before the window: SDA low at its start
    clock.now_ = 100;
    probe.start();
    clock.now_ = 120;
    bus.driveScl(chip, true);
    probe.stop();
    clock.now_ = 130;
    bus.driveScl(chip, false);  // no longer listening: not written
    vcd.finish(140);
    EXPECT_EQ(out.str().substr(out.str().find("$enddefinitions")),
              "$enddefinitions $end\n#100\n$dumpvars\n1!\n0\"\n$end\n#120\n0!\n#140\n");
}

TEST(PinVcd, WindowLateChangesAndTheLastStamp) {
    std::ostringstream out;
    PinVcd vcd(out, 100);
    const size_t a = vcd.declare("a", false);
    vcd.change(a, 40, true);
    vcd.change(a, 30, false);  // reported late: written at 40, never back in time
    vcd.change(a, 100, true);
    vcd.change(a, 101, false);  // past the window
    vcd.finish(500);            // the last stamp is the window's end
    EXPECT_EQ(out.str().substr(out.str().find("$dumpvars")), "$dumpvars\n0!\n$end\n#40\n1!\n0!\n#100\n1!\n");
    EXPECT_EQ(vcd.late(), 1u);
    EXPECT_EQ(vcd.changes(), 3u);
}

TEST(PinVcd, WindowLaterInTheRunStartsWithTheLevelsThen) {
    std::ostringstream out;
    PinVcd vcd(out, 300, 100);
    const size_t a = vcd.declare("a", false), b = vcd.declare("b");
    vcd.change(a, 40, true);  // before the window: only remembered
    vcd.change(b, 50, false);
    vcd.change(b, 150, true);
    vcd.change(a, 301, false);  // past it
    vcd.finish(500);
    EXPECT_EQ(out.str().substr(out.str().find("$enddefinitions")),
              "$enddefinitions $end\n#100\n$dumpvars\n1!\n0\"\n$end\n#150\n1\"\n#300\n");
    EXPECT_EQ(vcd.changes(), 1u);
}

// ---------------------------------------------------------------- reading a dump back

struct Dump {
    std::map<std::string, std::string> ids;  // signal name -> identifier
    struct Change {
        int64_t t;
        std::string id;
        char value;
    };
    std::vector<Change> changes;  // $dumpvars first, at time 0
    std::string timescale;
    int64_t lastStamp = -1;
};

// Parses the whole file; fails the test on anything a viewer would reject:
// no header end, an undeclared identifier, a value that is not 0/1/x, time
// stamps that do not increase.
::testing::AssertionResult readDump(const std::string& text, Dump& d) {
    std::istringstream in(text);
    std::string line;
    bool definitions = true;
    while (std::getline(in, line)) {
        if (definitions) {
            std::istringstream w(line);
            std::string tok;
            w >> tok;
            if (tok == "$timescale") {
                std::string v, u;
                w >> v >> u;
                d.timescale = v + " " + u;
            } else if (tok == "$var") {
                std::string type, width, id, name;
                w >> type >> width >> id >> name;
                if (type != "wire" || width != "1") return ::testing::AssertionFailure() << "odd $var: " << line;
                d.ids[name] = id;
            } else if (tok == "$enddefinitions") {
                definitions = false;
            }
            continue;
        }
        if (line == "$dumpvars" || line == "$end") continue;
        if (line.empty()) return ::testing::AssertionFailure() << "empty line";
        if (line[0] == '#') {
            const int64_t t = std::stoll(line.substr(1));
            if (t <= d.lastStamp) return ::testing::AssertionFailure() << "time stamp " << t << " after " << d.lastStamp;
            d.lastStamp = t;
            continue;
        }
        const char v = line[0];
        const std::string id = line.substr(1);
        if (v != '0' && v != '1' && v != 'x') return ::testing::AssertionFailure() << "bad value line: " << line;
        bool known = false;
        for (const auto& [name, i] : d.ids) known |= i == id;
        if (!known) return ::testing::AssertionFailure() << "undeclared identifier in: " << line;
        d.changes.push_back({d.lastStamp, id, v});
    }
    if (definitions) return ::testing::AssertionFailure() << "no $enddefinitions";
    return ::testing::AssertionSuccess();
}

// One two-wire transfer as seen on the wire: the bytes between a start
// (or repeated start) and the next start or stop, each with the level of
// SDA during its ninth clock (false: acknowledged).
struct Transfer {
    std::vector<uint8_t> bytes;
    std::vector<bool> nak;
};

std::vector<Transfer> decodeBus(const Dump& d, const std::string& sclName, const std::string& sdaName) {
    const std::string scl = d.ids.at(sclName), sda = d.ids.at(sdaName);
    std::vector<Transfer> out;
    bool c = true, s = true, open = false;
    int bit = 0;
    unsigned byte = 0;
    for (const Dump::Change& ch : d.changes) {
        const bool v = ch.value == '1';
        if (ch.id == sda) {
            if (c && s && !v) {  // start
                out.push_back({});
                open = true;
                bit = 0;
                byte = 0;
            } else if (c && !s && v) {  // stop
                open = false;
            }
            s = v;
        } else if (ch.id == scl) {
            if (!c && v && open) {  // SCL rises: the bit is read
                if (bit < 8) {
                    byte = (byte << 1) | (s ? 1u : 0u);
                    ++bit;
                } else {
                    out.back().bytes.push_back(static_cast<uint8_t>(byte));
                    out.back().nak.push_back(s);
                    bit = 0;
                    byte = 0;
                }
            }
            c = v;
        }
    }
    return out;
}

using testsupport::slurp;

class VcdRun : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-vcd-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int run(const std::string& args) {
        const std::string cmd = std::string(GPSDO_SIM_BINARY) + " --quiet --out " + (dir_ / "out").string() + " " +
                                args + " >/dev/null 2>" + (dir_ / "stderr.txt").string() + " </dev/null";
        const int status = std::system(cmd.c_str());
        stderr_ = slurp(dir_ / "stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    std::string stderr_;
};

// Five seconds of the default board (the sensor task starts at about 3 s): the sensor has been set up and read
// (its calibration block), the display driven; the dump shows both
// devices' acknowledges and the bytes the sensor sends back.
TEST_F(VcdRun, BusesAsOnTheWire) {
    const fs::path vcd = dir_ / "run.vcd";
    ASSERT_EQ(run("--duration 5s --vcd " + vcd.string()), 0) << stderr_;
    Dump d;
    ASSERT_TRUE(readDump(slurp(vcd), d));
    EXPECT_EQ(d.timescale, "1 ps");
    for (const char* name : {"PC13_led_n", "PA1_pps", "PB5_pulse_1hz", "PA10_lcd_scl", "PA9_lcd_sda", "PB8_sensor_scl",
                             "PB9_sensor_sda"}) {
        EXPECT_TRUE(d.ids.count(name)) << name;
    }
    // The dump runs to the end of the run.
    EXPECT_EQ(d.lastStamp, 5 * sim::kPsPerSecond);

    // Sensor at 0x76: every address byte acknowledged by the device in its
    // ninth clock; the calibration block read after its register address.
    const std::vector<Transfer> sensor = decodeBus(d, "PB8_sensor_scl", "PB9_sensor_sda");
    int writes = 0, reads = 0;
    bool calibration = false;
    for (size_t i = 0; i < sensor.size(); ++i) {
        const Transfer& t = sensor[i];
        ASSERT_FALSE(t.bytes.empty());
        if (t.bytes[0] == 0xEC) {
            ++writes;
            EXPECT_FALSE(t.nak[0]) << "write address not acknowledged, transfer " << i;
        }
        if (t.bytes[0] == 0xED) {
            ++reads;
            EXPECT_FALSE(t.nak[0]) << "read address not acknowledged, transfer " << i;
            // dig_T1 = 27504 of the sensor model's typical part, low byte first.
            if (i > 0 && sensor[i - 1].bytes.size() >= 2 && sensor[i - 1].bytes[1] == 0x88 && t.bytes.size() >= 3 &&
                t.bytes[1] == 0x70 && t.bytes[2] == 0x6B) {
                calibration = true;
            }
        }
    }
    EXPECT_GT(writes, 0);
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(calibration) << "no read of the calibration block with the model's bytes";

    // The LCD's port expander, at 0x27 or 0x3F: its acknowledges show too.
    const std::vector<Transfer> lcd = decodeBus(d, "PA10_lcd_scl", "PA9_lcd_sda");
    int lcdAcked = 0;
    for (const Transfer& t : lcd) {
        if (!t.bytes.empty() && (t.bytes[0] >> 1 == 0x27 || t.bytes[0] >> 1 == 0x3F) && !t.nak[0]) ++lcdAcked;
    }
    EXPECT_GT(lcdAcked, 0);
}

TEST_F(VcdRun, WindowAndRepeatability) {
    const fs::path a = dir_ / "a.vcd", b = dir_ / "b.vcd", w = dir_ / "w.vcd";
    ASSERT_EQ(run("--duration 2s --vcd " + a.string()), 0) << stderr_;
    ASSERT_EQ(run("--duration 2s --vcd " + b.string()), 0) << stderr_;
    const std::string whole = slurp(a);
    EXPECT_EQ(whole, slurp(b));  // deterministic

    ASSERT_EQ(run("--duration 2s --vcd " + w.string() + " --vcd-duration 1s"), 0) << stderr_;
    Dump d;
    const std::string window = slurp(w);
    ASSERT_TRUE(readDump(window, d));
    EXPECT_EQ(d.lastStamp, sim::kPsPerSecond);
    // The window is the whole dump's first second: the same text up to its
    // closing time stamp.
    EXPECT_LT(window.size(), whole.size() * 3 / 4);
    const std::string body = window.substr(0, window.rfind("\n#") + 1);
    EXPECT_EQ(whole.compare(0, body.size(), body), 0);

    // A window later in the run: the same wire as the whole dump from there.
    const fs::path l = dir_ / "l.vcd";
    ASSERT_EQ(run("--duration 2s --vcd " + l.string() + " --vcd-from 1s --vcd-duration 1s"), 0) << stderr_;
    Dump all, late;
    ASSERT_TRUE(readDump(whole, all));
    ASSERT_TRUE(readDump(slurp(l), late));
    EXPECT_EQ(late.ids, all.ids);
    const int64_t from = sim::kPsPerSecond;
    auto levelsAt = [](const Dump& x, int64_t t) {
        std::map<std::string, char> v;
        for (const auto& c : x.changes) {
            if (c.t <= t) v[c.id] = c.value;
        }
        return v;
    };
    auto after = [](const Dump& x, int64_t t) {
        std::vector<std::string> v;
        for (const auto& c : x.changes) {
            if (c.t > t) v.push_back(std::to_string(c.t) + c.id + c.value);
        }
        return v;
    };
    EXPECT_EQ(late.changes.front().t, from);
    EXPECT_EQ(levelsAt(late, from), levelsAt(all, from));
    EXPECT_EQ(after(late, from), after(all, from));
    EXPECT_GT(after(late, from).size(), 1000u);

    EXPECT_EQ(run("--duration 2s --vcd-from 1s"), 2);
    EXPECT_NE(stderr_.find("--vcd-from needs --vcd"), std::string::npos) << stderr_;
    EXPECT_EQ(run("--duration 2s --vcd-duration 1s"), 2);
    EXPECT_NE(stderr_.find("--vcd-duration needs --vcd"), std::string::npos) << stderr_;
    EXPECT_EQ(run("--duration 2s --vcd " + w.string() + " --vcd-duration 1x"), 2);
    EXPECT_NE(stderr_.find("bad --vcd-duration"), std::string::npos) << stderr_;
}

// Only a missing or regular file is replaced by the dump (or the picture):
// a pipe, a directory or a link is left as it is and the run refused before
// it starts.
TEST_F(VcdRun, RefusesToReplaceWhatIsNotAFile) {
    const fs::path fifo = dir_ / "fifo", sub = dir_ / "sub", link = dir_ / "link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(sub / "keep");
    std::ofstream(dir_ / "target") << "kept";
    fs::create_symlink(dir_ / "target", link);
    struct Case {
        std::string option;
        fs::path path;
        std::string says;
    } cases[] = {
        {"--vcd", fifo, "it is not a regular file"},
        {"--vcd", sub, "it is a directory"},
        {"--vcd", link, "it is a symbolic link"},
        {"--lcd-png", fifo, "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.path.string());
        EXPECT_EQ(run("--duration 1s " + c.option + " " + c.path.string()), 2);
        EXPECT_NE(stderr_.find(c.option + ": cannot write " + c.path.string() + ": " + c.says), std::string::npos)
            << stderr_;
        EXPECT_FALSE(fs::exists(dir_ / "out" / "summary.md"));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::exists(sub / "keep"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(dir_ / "target"), "kept");

    // A file of an earlier run is replaced.
    std::ofstream(dir_ / "old.vcd") << "stale";
    ASSERT_EQ(run("--duration 1s --vcd " + (dir_ / "old.vcd").string()), 0) << stderr_;
    EXPECT_EQ(slurp(dir_ / "old.vcd").rfind("$version gpsdo-sim $end", 0), 0u);
}

}  // namespace
