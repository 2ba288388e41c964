#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/bus_timing.h"
#include "report/logs.h"
#include "report/output_file.h"
#include "report/pin_vcd.h"
#include "report/plots.h"
#include "report/stability.h"
#include "report/summary.h"
#include "report/truth.h"
#include "sim/analysis/adev.h"
#include "sim/rng.h"

namespace fs = std::filesystem;
using namespace app::report;

namespace {

constexpr sim::TruePs kUs = sim::kPsPerUs;

void feed(TraceLog& log, sim::TruePs t, const std::string& bytes) {
    for (char c : bytes) log.byte(t, static_cast<uint8_t>(c));
}

TEST(TraceLog, OneLinePerCallSplitAtNul) {
    std::ostringstream out;
    std::vector<std::string> calls;
    TraceLog log(out, [&](sim::TruePs, const std::string& text) { calls.push_back(text); });
    using namespace std::string_literals;
    feed(log, 1 * kUs, "mode 0, diff 100\n\0"s);
    feed(log, 2 * kUs, "\n\nXXX capture fail PPS NG, STA 99 XXX\n\n\0"s);
    feed(log, 3 * kUs, "\0\n\0"s);                // empty calls leave no line
    feed(log, 4 * kUs, "a\tb\\c\x01\xff\nnext\0"s);  // controls escaped, inner break kept as \n
    feed(log, 5 * kUs, "VCO-DAC ch 3 add to 5"s);  // not finished by a NUL yet
    EXPECT_EQ(out.str(),
              "0.000001\tmode 0, diff 100\n"
              "0.000002\tXXX capture fail PPS NG, STA 99 XXX\n"
              "0.000004\ta\\tb\\\\c\\x01\\xFF\\nnext\n"
              "0.000005\tVCO-DAC ch 3 add to 5");
    EXPECT_EQ(log.calls(), 3u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "XXX capture fail PPS NG, STA 99 XXX");
    EXPECT_EQ(calls[2], "a\tb\\c\x01\xff\nnext");
}

TEST(ConsoleLog, BytesExactlyAndLines) {
    std::ostringstream out;
    std::vector<std::string> lines;
    ConsoleLog log(out, [&](sim::TruePs, const std::string& l) { lines.push_back(l); });
    const std::string bytes("rec 1\nrec\r\n\0\xff tail", 18);
    for (char c : bytes) log.byte(0, static_cast<uint8_t>(c));
    EXPECT_EQ(out.str(), bytes);
    EXPECT_EQ(log.bytes(), bytes.size());
    EXPECT_EQ(lines, (std::vector<std::string>{"rec 1", "rec"}));
}

const char* kRecord =
    "2021/3/4 05:06:07,  23.45,   16,  10000000.00001,  262144,       0,     0,     0,     0,   0,99,  0,   0, ";

TEST(LoopEvents, RecordsAndModes) {
    EXPECT_EQ(recordRunLength(kRecord), 16);
    EXPECT_FALSE(recordRunLength("$GPRMC,1,2,3").has_value());
    EXPECT_FALSE(recordRunLength("").has_value());

    LoopEvents ev;
    const sim::TruePs s = sim::kPsPerSecond;
    ev.traceCall(5 * s, "mode 0, diff 100\n");
    ev.traceCall(9 * s, "mode 1, diff 3\n");
    ev.traceCall(12 * s, "mode changed back to 0, diff 7\n");
    ev.traceCall(12 * s, "mode 0, diff 7\n");
    ev.traceCall(20 * s, "mode 1, diff 1\n");
    ev.traceCall(21 * s, "\n\nXXX capture fail PPS NG, STA 99 XXX\n\n");
    ev.traceCall(22 * s, "XXX capture fail PPS NG, STA 99 XXX");
    ev.traceCall(23 * s, "model 5, diff 1\n");  // not a mode report
    ev.consoleLine(30 * s, kRecord);
    EXPECT_EQ(ev.mode(), 1);
    EXPECT_EQ(ev.firstReached(0), 5 * s);
    EXPECT_EQ(ev.firstReached(1), 9 * s);  // first time, not the latest
    EXPECT_FALSE(ev.firstReached(2).has_value());
    EXPECT_EQ(ev.records(), 1u);
    for (const auto& f : ev.faults()) {
        if (f.pattern == "capture fail PPS NG") EXPECT_EQ(f.count, 2u);
        else if (f.pattern == "mode changed back to") EXPECT_EQ(f.count, 1u);
        else EXPECT_EQ(f.count, 0u) << f.pattern;
    }

    // Without any mode report in the trace, the console's run lengths tell.
    LoopEvents quiet;
    quiet.consoleLine(100 * s, kRecord);  // a 16 s run of mode 4 that ended at 100 s
    EXPECT_FALSE(quiet.modesFromTrace());
    EXPECT_EQ(quiet.firstReached(4), 84 * s);
}

TEST(Truth, UtcFormatting) {
    EXPECT_EQ(formatUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2024, 2, 29, 23, 59, 59) + 1), "2024-03-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2100, 2, 28, 23, 59, 59) + 1), "2100-03-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2000, 2, 28, 23, 59, 59) + 1), "2000-02-29T00:00:00Z");
    EXPECT_EQ(unixFromCivil(2024, 1, 1, 0, 0, 0), 1704067200);
}

TEST(Truth, HeaderAndRows) {
    std::ostringstream out;
    TruthCsv csv(out);
    TruthRow full;
    full.second = 7;
    full.utcUnix = unixFromCivil(2024, 1, 1, 0, 0, 7);
    full.freqError = -1.25e-11;
    full.timeErrorNs = 12.5;
    full.ppsErrorNs = -3.25;
    full.control = 80000;
    full.mode = 11;
    full.temperatureC = 21.5;
    full.pps = true;
    full.satellites = 9;
    csv.row(full);
    TruthRow empty;
    empty.second = 8;
    empty.utcUnix = full.utcUnix + 1;
    csv.row(empty);
    EXPECT_EQ(out.str(),
              "t_s,utc,freq_error,time_error_ns,pps_error_ns,control,mode,temperature_c,pps,satellites\n"
              "7,2024-01-01T00:00:07Z,-1.250000e-11,12.500,-3.250,80000.0,11,21.500,1,9\n"
              "8,2024-01-01T00:00:08Z,,,,,,,0,\n");
    EXPECT_EQ(csv.rows(), 2u);
}

// Row k is finished at true time k + 1 s, sometimes just after the next
// PPS edge (which can lead its second by a few ns): it must still pick the
// edge of second k.
TEST(Truth, EdgeOfItsOwnSecond) {
    const int64_t s = sim::kPsPerSecond, ns = sim::kPsPerNs;
    RecentEdges edges;
    EXPECT_FALSE(edges.near(5 * s).has_value());
    edges.add(4 * s + 20 * ns);
    edges.add(5 * s + 20 * ns);
    edges.add(6 * s - 3 * ns);
    EXPECT_EQ(edges.near(5 * s), 5 * s + 20 * ns);
    EXPECT_EQ(edges.near(6 * s), 6 * s - 3 * ns);
    EXPECT_FALSE(edges.near(8 * s).has_value());  // a missing edge stays missing
}

// The streamed ADEV, MDEV and TDEV of a frequency series equal the batch
// estimators on the integrated phase record (the first phase point is 0).
TEST(Stability, StreamMatchesBatch) {
    sim::Rng rng(7);
    StabilitySeries series;
    std::vector<double> y;
    for (int i = 0; i < 2500; ++i) {
        const double v = 1e-11 * rng.normal() + 1e-13 * i;
        y.push_back(v);
        series.addFrequency(v);
    }
    const auto phase = sim::analysis::phaseFromFrequency(y, 1.0);
    for (size_t tau : {1, 10, 100, 1000}) {
        const auto batch = sim::analysis::deviation(sim::analysis::Deviation::Oadev, phase, 1.0, tau);
        const auto stream = series.oadevAtTau(tau);
        EXPECT_NEAR(stream.value, batch.value, 1e-9 * batch.value) << tau;
    }
    for (size_t tau : {1, 10, 100, 500}) {
        const auto mdev = sim::analysis::deviation(sim::analysis::Deviation::Mdev, phase, 1.0, tau);
        const auto tdev = sim::analysis::deviation(sim::analysis::Deviation::Tdev, phase, 1.0, tau);
        EXPECT_NEAR(series.mdevAtTau(tau).value, mdev.value, 1e-9 * mdev.value) << tau;
        EXPECT_NEAR(series.tdevAtTau(tau).value, tdev.value, 1e-9 * tdev.value) << tau;
    }
    // 1000 s carries ADEV (2 tau + 1 = 2001 of 2501 points) but not MDEV.
    EXPECT_FALSE(std::isnan(series.oadevAtTau(1000).value));
    EXPECT_TRUE(std::isnan(series.mdevAtTau(1000).value));
    EXPECT_TRUE(std::isnan(series.tdevAtTau(1000).value));
    EXPECT_TRUE(std::isnan(series.oadevAtTau(10000).value));  // too short
    EXPECT_TRUE(std::isnan(series.oadevAtTau(3).value));      // not a tau of the table
}

// Beyond 10000 s the plot's points come from the phase every 100 s: exactly
// the batch estimator on that thinned record, and close to the one on every
// second; NaN until the run carries the averaging time.
TEST(Stability, LongAveragingTimesFromThePhaseEvery100s) {
    sim::Rng rng(11);
    StabilitySeries series;
    std::vector<double> y;
    double walk = 0;
    for (int i = 0; i < 130000; ++i) {
        walk += 1e-13 * rng.normal();  // random-walk frequency: ADEV grows with tau
        const double v = 1e-11 * rng.normal() + walk;
        y.push_back(v);
        series.addFrequency(v);
    }
    const auto phase = sim::analysis::phaseFromFrequency(y, 1.0);
    std::vector<double> thinned;
    for (size_t i = 0; i < phase.size(); i += kLongStep) thinned.push_back(phase[i]);

    const auto points = series.plotPoints();
    ASSERT_EQ(points.size(), kPlotTaus.size() + kLongTaus.size());
    for (size_t i = 0; i < kPlotTaus.size(); ++i) EXPECT_EQ(points[i].tau, static_cast<double>(kPlotTaus[i]));
    for (size_t j = 0; j < kLongTaus.size(); ++j) {
        const size_t tau = kLongTaus[j];
        const auto& p = points[kPlotTaus.size() + j];
        SCOPED_TRACE(tau);
        EXPECT_EQ(p.tau, static_cast<double>(tau));
        if (2 * tau + 1 > phase.size()) {
            EXPECT_TRUE(std::isnan(p.value));
            continue;
        }
        const auto exact = sim::analysis::deviation(sim::analysis::Deviation::Oadev, thinned,
                                                    static_cast<double>(kLongStep), tau / kLongStep);
        EXPECT_NEAR(p.value, exact.value, 1e-9 * exact.value);
        const auto everySecond = sim::analysis::deviation(sim::analysis::Deviation::Oadev, phase, 1.0, tau);
        EXPECT_NEAR(p.value, everySecond.value, 0.1 * everySecond.value);
    }
    EXPECT_FALSE(std::isnan(points[kPlotTaus.size() + 1].value));  // 50000 s is in
    EXPECT_TRUE(std::isnan(points[kPlotTaus.size() + 2].value));   // 100000 s is not
}

TEST(Stability, RecentWindows) {
    RecentFrequency r;
    EXPECT_EQ(r.last(1000).n, 0u);
    for (int i = 0; i < 5000; ++i) r.add(i < 4000 ? 1.0 : 3.0);
    const auto last1000 = r.last(1000);
    EXPECT_EQ(last1000.n, 1000u);
    EXPECT_DOUBLE_EQ(last1000.mean, 3.0);
    EXPECT_DOUBLE_EQ(last1000.rms, 3.0);
    const auto hour = r.last(3600);
    EXPECT_EQ(hour.n, 3600u);
    EXPECT_NEAR(hour.mean, (2600 * 1.0 + 1000 * 3.0) / 3600, 1e-12);
}

RunSummary sampleSummary() {
    RunSummary s;
    s.scenario = "default";
    s.seed = 3;
    s.image = "chip.so";
    s.requested = s.simulated = 21600;
    s.wall = 10;
    s.firstReached[0] = 5;
    s.firstReached[1] = 9;
    s.finalMode = 1;
    RunSummary::Column c;
    c.name = "disciplined oscillator";
    c.available = true;
    for (size_t tau : kTableTaus) {
        c.points.push_back({static_cast<double>(tau), 2e-11 / tau, 10});
        c.mdev.push_back({static_cast<double>(tau), 1e-11 / tau, 10});
        c.tdev.push_back({static_cast<double>(tau), 3e-12, 10});
    }
    c.points.back().value = std::nan("");
    c.mdev.back().value = std::nan("");
    c.mdev[3].value = std::nan("");
    c.tdev.back().value = std::nan("");
    c.tdev[3].value = std::nan("");
    s.adev.push_back(c);
    RunSummary::Column missing;
    missing.name = "PPS";
    missing.missingReason = "no PPS reached the chip";
    s.adev.push_back(missing);
    return s;
}

TEST(Summary, AdevTableAndModes) {
    std::ostringstream out;
    RunSummary sample = sampleSummary();
    sample.adevSpan = "from t = 413 s to the end";
    writeSummary(out, sample);
    const std::string md = out.str();
    EXPECT_NE(md.find("truth series, from t = 413 s to the end.\n"), std::string::npos) << md;
    EXPECT_NE(md.find("| tau (s) | disciplined oscillator | PPS |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 1 | 2.000e-11 | - |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 1000 | 2.000e-14 | - |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 10000 | - | - |"), std::string::npos) << md;
    EXPECT_NE(md.find("- PPS: no PPS reached the chip"), std::string::npos);
    // MDEV, then TDEV, each a table of the same columns after the ADEV one.
    const size_t adevAt = md.find("| 1 | 2.000e-11 | - |");
    const size_t mdevAt = md.find("Modified Allan deviation (MDEV)");
    const size_t tdevAt = md.find("Time deviation (TDEV");
    ASSERT_NE(mdevAt, std::string::npos) << md;
    ASSERT_NE(tdevAt, std::string::npos) << md;
    EXPECT_LT(adevAt, mdevAt);
    EXPECT_LT(mdevAt, tdevAt);
    const std::string mdev = md.substr(mdevAt, tdevAt - mdevAt);
    const std::string tdev = md.substr(tdevAt);
    EXPECT_NE(mdev.find("| tau (s) | disciplined oscillator | PPS |"), std::string::npos) << mdev;
    EXPECT_NE(mdev.find("| 10 | 1.000e-12 | - |"), std::string::npos) << mdev;
    EXPECT_NE(mdev.find("| 1000 | - | - |"), std::string::npos) << mdev;
    EXPECT_NE(tdev.find("| 100 | 3.000e-12 | - |"), std::string::npos) << tdev;
    EXPECT_NE(tdev.find("| 1000 | - | - |"), std::string::npos) << tdev;
    EXPECT_NE(md.find("| 1 | 2 s | 9 s (9 s) |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 2 | 4 s | not reached |"), std::string::npos) << md;
    EXPECT_NE(md.find("| simulated | 6 h 00 min 00 s (21600 s) |"), std::string::npos) << md;
    EXPECT_EQ(md.find("interrupted"), std::string::npos);

    RunSummary cut = sampleSummary();
    cut.interrupted = true;
    cut.simulated = 100;
    std::ostringstream o2;
    writeSummary(o2, cut);
    EXPECT_NE(o2.str().find("**interrupted** before the 6 h 00 min 00 s asked for"), std::string::npos);
}

class OutputDir : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-app-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(OutputDir, NothingHalfWrittenLooksComplete) {
    ASSERT_EQ(prepareOutputDir(dir_.string()), "");
    {
        OutputFile f;
        ASSERT_TRUE(f.open(dir_.string(), "truth.csv"));
        f.stream() << "t_s\n";
        EXPECT_TRUE(fs::exists(dir_ / "truth.csv.part"));
        EXPECT_FALSE(fs::exists(dir_ / "truth.csv"));
        ASSERT_TRUE(f.commit()) << f.error();
    }
    EXPECT_TRUE(fs::exists(dir_ / "truth.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "truth.csv.part"));
    {
        OutputFile abandoned;
        ASSERT_TRUE(abandoned.open(dir_.string(), "summary.md"));
        abandoned.stream() << "# half";
    }
    EXPECT_FALSE(fs::exists(dir_ / "summary.md"));
    EXPECT_TRUE(fs::exists(dir_ / "summary.md.part"));

    removeStale(dir_.string(), {"truth.csv"});
    EXPECT_FALSE(fs::exists(dir_ / "truth.csv"));
}

TEST_F(OutputDir, Unusable) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_NE(prepareOutputDir((dir_ / "file").string()).find("not a directory"), std::string::npos);
    EXPECT_NE(prepareOutputDir((dir_ / "file" / "sub").string()), "");
    EXPECT_NE(prepareOutputDir((dir_ / "a" / "b").string()), "");  // one level only, like mkdir
    EXPECT_EQ(prepareOutputDir((dir_ / "fresh").string()), "");
}

// gnuplot gives up on a plot whose points are all undefined, so the script
// must not ask for a column the run never filled.
TEST(Plots, OnlyColumnsWithData) {
    PlotInput in;
    in.dir = "/tmp/x";
    in.duration = 3600;
    in.rows = 3600;
    in.haveControl = true;
    PlotInput::Curve nan;
    nan.title = "PPS";
    nan.points.push_back({1.0, std::nan(""), 0});
    in.adev.push_back(nan);
    std::vector<std::string> names;
    const std::string script = plotScript(in, names);
    EXPECT_EQ(names, (std::vector<std::string>{"control_mode.png"}));
    EXPECT_NE(script.find(":6 with steps"), std::string::npos);
    EXPECT_EQ(script.find(":7 with"), std::string::npos);
    EXPECT_EQ(script.find(":3 with"), std::string::npos);
    EXPECT_EQ(script.find("$adev"), std::string::npos);
    EXPECT_NE(script.find("control_mode.png.part"), std::string::npos);
}

// Once the loop is locked, frequency and control value get a second panel
// from that moment on, where the pull-in no longer sets the scale.
TEST(Plots, LockedPanelsFromTheFirstPhaseMode) {
    PlotInput in;
    in.dir = "/tmp/x";
    in.duration = 7200;
    in.rows = 7200;
    in.haveFreq = in.haveControl = in.haveMode = true;
    std::vector<std::string> names;
    const std::string unlocked = plotScript(in, names);
    EXPECT_EQ(unlocked.find("locked"), std::string::npos);
    EXPECT_NE(unlocked.find("set multiplot layout 2,1 title 'Control value"), std::string::npos);

    in.zoomFrom = 413;
    names.clear();
    const std::string locked = plotScript(in, names);
    EXPECT_NE(locked.find("set multiplot layout 3,1 title 'Disciplined"), std::string::npos);
    EXPECT_NE(locked.find("set multiplot layout 3,1 title 'Control value"), std::string::npos);
    EXPECT_NE(locked.find("($1 >= 413 ? $3 : NaN)"), std::string::npos) << locked;
    EXPECT_NE(locked.find("($1 >= 413 ? $6 : NaN) with steps"), std::string::npos) << locked;
    EXPECT_NE(locked.find("set xrange [6.88333:120]"), std::string::npos) << locked;  // minutes
}

TEST(PinVcd, HeaderThenChangesInTimeOrder) {
    std::ostringstream out;
    PinVcd vcd(out);
    const size_t led = vcd.declare("led");
    const size_t pps = vcd.declare("pps");
    vcd.change(pps, 0, true);
    vcd.change(led, 5, false);
    vcd.change(pps, 5, false);  // same instant: one time stamp
    vcd.finish();
    EXPECT_EQ(out.str(),
              "$version gpsdo-sim $end\n$timescale 1 ps $end\n$scope module board $end\n"
              "$var wire 1 ! led $end\n$var wire 1 \" pps $end\n$upscope $end\n$enddefinitions $end\n"
              "#0\n$dumpvars\nx!\nx\"\n$end\n"
              "1\"\n#5\n0!\n0\"\n");
}

TEST(BusTimingTable, IntervalsInTheirUnit) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0"},           {250e-9, "250 ns"},    {4.44e-6, "4.44 µs"},  {5.2209e-6, "5.22 µs"},
        {999.9e-6, "1 ms"},   {15e-3, "15 ms"},      {0.507, "507 ms"},     {2.5, "2.5 s"},
        {-27e-6, "-27 µs"},   {1e-12, "0.001 ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatInterval(c.seconds), c.text) << c.seconds;
}

TEST(BusTimingTable, RuleByRuleWithViolationsStandingOut) {
    BusTiming t;
    t.tables.push_back(TimingTable{"LCD bus", "port expander, standard mode",
                                   {TimingRow{"start hold", 4e-6, 3e-6, 82905}, TimingRow{"bus free", 4.7e-6, 9e-6, 0},
                                    TimingRow{"start set-up", 4.7e-6, std::nullopt, 0}}});
    std::ostringstream out;
    writeBusTiming(out, t);
    const std::string md = out.str();
    EXPECT_NE(md.find("## Timing on the wires"), std::string::npos) << md;
    EXPECT_NE(md.find("| LCD bus | start hold | 4 µs | 3 µs | **82905** |"), std::string::npos) << md;
    EXPECT_NE(md.find("| LCD bus | bus free | 4.7 µs | 9 µs | ok |"), std::string::npos) << md;
    EXPECT_NE(md.find("| LCD bus | start set-up | 4.7 µs | — | ok |"), std::string::npos) << "never measured: " << md;
    EXPECT_NE(md.find("goes on as a typical part does"), std::string::npos) << md;
    EXPECT_EQ(t.violations(), 82905u);

    t.partsAtEdge = true;
    std::ostringstream edge;
    writeBusTiming(edge, t);
    EXPECT_NE(edge.str().find("parts at the edge of their specification"), std::string::npos) << edge.str();

    std::ostringstream none;
    writeBusTiming(none, BusTiming{});
    EXPECT_TRUE(none.str().empty()) << "no buses, no section";
}

}  // namespace
