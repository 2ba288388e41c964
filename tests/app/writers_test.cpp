/*
 * Checks the writers behind a run's reports: trace and console logs, loop events, the per-second
 * truth table, stability tables, the summary, the plot script, the pin dump and the bus timing
 * section. Most tests build a small input by hand, let the writer print into a string stream and
 * compare the text, so a changed digit or separator shows. Expected strings fix the output
 * formats, and a deliberate format change has to be made here as well. The output directory tests
 * work on real files instead: files are created in a set, closed, then committed, and the old
 * contents must survive until that last step.
 */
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
#include "read_file.h"

namespace fs = std::filesystem;
using namespace app::report;

namespace {

// Trace times below are whole microseconds because the log prints seconds with six decimals: 1 *
// kUs comes out as 0.000001.
constexpr sim::TruePs kUs = sim::kPsPerUs;

// Gives all the bytes the same time. The cast matters where char is signed: 0xff has to arrive as
// 255, not as -1. The range loop also passes embedded NULs on, which end a call.
void feed(TraceLog& log, sim::TruePs t, const std::string& bytes) {
    for (char c : bytes) log.byte(t, static_cast<uint8_t>(c));
}

// The stream gets one escaped line per call, stamped with the call's time, while the callback gets
// the text unescaped. Both are checked, since other code reads the callback's text.
TEST(TraceLog, OneLinePerCallSplitAtNul) {
    std::ostringstream out;
    std::vector<std::string> calls;
    TraceLog log(out, [&](sim::TruePs, const std::string& text) { calls.push_back(text); });
    using namespace std::string_literals;
    // The s suffix keeps the literal's length, so the NUL that ends the call is part of the
    // string. Built from a plain const char*, the string would stop before it and the call would
    // stay open.
    feed(log, 1 * kUs, "mode 0, diff 100\n\0"s);
    // Line breaks around the message are dropped from both the line and the callback's text;
    // otherwise this call would leave blank or broken lines in a log meant to have one line per
    // call.
    feed(log, 2 * kUs, "\n\nXXX capture fail PPS NG, STA 99 XXX\n\n\0"s);
    feed(log, 3 * kUs, "\0\n\0"s);                // empty calls leave no line
    feed(log, 4 * kUs, "a\tb\\c\x01\xff\nnext\0"s);  // controls escaped, inner break kept as \n
    // The text is already in the stream with its time, though without a line end, so a run that
    // stops in the middle of a message still shows it.
    feed(log, 5 * kUs, "VCO-DAC ch 3 add to 5"s);  // not finished by a NUL yet
    EXPECT_EQ(out.str(),
              "0.000001\tmode 0, diff 100\n"
              "0.000002\tXXX capture fail PPS NG, STA 99 XXX\n"
              "0.000004\ta\\tb\\\\c\\x01\\xFF\\nnext\n"
              "0.000005\tVCO-DAC ch 3 add to 5");
    // The calls at 1, 2 and 4 µs count. The two empty ones at 3 µs and the unfinished one at 5 µs
    // do not, and the callback is not run for them either.
    EXPECT_EQ(log.calls(), 3u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "XXX capture fail PPS NG, STA 99 XXX");
    EXPECT_EQ(calls[2], "a\tb\\c\x01\xff\nnext");
}

TEST(ConsoleLog, BytesExactlyAndLines) {
    std::ostringstream out;
    std::vector<std::string> lines;
    ConsoleLog log(out, [&](sim::TruePs, const std::string& l) { lines.push_back(l); });
    // The length is given because the NUL in the middle would otherwise end the string: 6 bytes
    // for the first line, 5 for the second, then NUL, 0xff and the five of " tail" make 18.
    const std::string bytes("rec 1\nrec\r\n\0\xff tail", 18);
    for (char c : bytes) log.byte(0, static_cast<uint8_t>(c));
    EXPECT_EQ(out.str(), bytes);
    EXPECT_EQ(log.bytes(), bytes.size());
    // The file keeps the carriage return, but the line handed on has lost it. The tail has no line
    // feed yet, so it is not handed on as a line.
    EXPECT_EQ(lines, (std::vector<std::string>{"rec 1", "rec"}));
}

// A console record as the loop prints it. Its third field, 16, is the run length in seconds that
// recordRunLength picks out.
const char* kRecord =
    "2021/3/4 05:06:07,  23.45,   16,  10000000.00001,  262144,       0,     0,     0,     0,   0,99,  0,   0, ";

TEST(LoopEvents, RecordsAndModes) {
    // Other console output, such as a GPS sentence, has to give no value rather than zero, or it
    // would be counted as a record.
    EXPECT_EQ(recordRunLength(kRecord), 16);
    EXPECT_FALSE(recordRunLength("$GPRMC,1,2,3").has_value());
    EXPECT_FALSE(recordRunLength("").has_value());

    LoopEvents ev;
    const sim::TruePs s = sim::kPsPerSecond;
    ev.traceCall(5 * s, "mode 0, diff 100\n");
    ev.traceCall(9 * s, "mode 1, diff 3\n");
    // This text counts as a fault and the plain report after it carries the mode. Falling back to
    // 0 must not move the first time mode 0 was reached, which stays at 5 s.
    ev.traceCall(12 * s, "mode changed back to 0, diff 7\n");
    ev.traceCall(12 * s, "mode 0, diff 7\n");
    ev.traceCall(20 * s, "mode 1, diff 1\n");
    // The same fault comes once with its line breaks and once without. Both must match the
    // pattern, giving a count of 2.
    ev.traceCall(21 * s, "\n\nXXX capture fail PPS NG, STA 99 XXX\n\n");
    ev.traceCall(22 * s, "XXX capture fail PPS NG, STA 99 XXX");
    ev.traceCall(23 * s, "model 5, diff 1\n");  // not a mode report
    ev.consoleLine(30 * s, kRecord);
    // The record at 30 s has a run length of 16, which alone would mean mode 4. The trace has
    // already reported modes, so mode 1 from 20 s stands.
    EXPECT_EQ(ev.mode(), 1);
    EXPECT_EQ(ev.firstReached(0), 5 * s);
    EXPECT_EQ(ev.firstReached(1), 9 * s);  // first time, not the latest
    EXPECT_FALSE(ev.firstReached(2).has_value());
    EXPECT_EQ(ev.records(), 1u);
    // The list also holds patterns that did not occur, with a count of 0, so the last branch
    // catches a message matched by the wrong pattern.
    for (const auto& f : ev.faults()) {
        if (f.pattern == "capture fail PPS NG") EXPECT_EQ(f.count, 2u);
        else if (f.pattern == "mode changed back to") EXPECT_EQ(f.count, 1u);
        else EXPECT_EQ(f.count, 0u) << f.pattern;
    }

    // Without any mode report in the trace, the console's run lengths tell.
    LoopEvents quiet;
    quiet.consoleLine(100 * s, kRecord);  // a 16 s run of mode 4 that ended at 100 s
    EXPECT_FALSE(quiet.modesFromTrace());
    // A run in mode n lasts 2^n seconds, so 16 s means mode 4. The record is printed when the run
    // ends, which puts the start at 100 - 16 = 84 s.
    EXPECT_EQ(quiet.firstReached(4), 84 * s);
}

// The two conversions are checked against each other across the end of February: 2024 and 2000 are
// leap years, while 2100 is not, being divisible by 100 but not by 400.
TEST(Truth, UtcFormatting) {
    EXPECT_EQ(formatUtc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2024, 2, 29, 23, 59, 59)), "2024-02-29T23:59:59Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2024, 2, 29, 23, 59, 59) + 1), "2024-03-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2100, 2, 28, 23, 59, 59) + 1), "2100-03-01T00:00:00Z");
    EXPECT_EQ(formatUtc(unixFromCivil(2000, 2, 28, 23, 59, 59) + 1), "2000-02-29T00:00:00Z");
    // A fixed number ties unixFromCivil to the epoch, since an error shared by both conversions
    // would cancel in the round trips above: 54 * 365 + 13 leap days = 19723 days, times 86400.
    EXPECT_EQ(unixFromCivil(2024, 1, 1, 0, 0, 0), 1704067200);
}

// One row with every field set fixes the precision of each column, and one with hardly any shows
// how absent values are written.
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
    full.freeFreqError = 5.000907086e-08;
    full.freePhaseNs = 350.0635;
    csv.row(full);
    // Only the time is set. Absent values become empty fields, not zeros that would read as
    // measurements, and the commas stay so that the columns keep their places. The pps flag is a
    // plain yes or no and is written as 0.
    TruthRow empty;
    empty.second = 8;
    empty.utcUnix = full.utcUnix + 1;
    csv.row(empty);
    EXPECT_EQ(out.str(),
              "t_s,utc,freq_error,time_error_ns,pps_error_ns,control,mode,temperature_c,pps,satellites,"
              "free_freq_error,free_phase_ns\n"
              "7,2024-01-01T00:00:07Z,-1.250000e-11,12.500,-3.250,80000.0,11,21.500,1,9,5.000907086e-08,350.063500\n"
              "8,2024-01-01T00:00:08Z,,,,,,,0,,,\n");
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
    // This edge belongs to second 6 but comes 3 ns before it. Taking the newest edge, or the last
    // one before a given time, would assign it wrongly.
    edges.add(6 * s - 3 * ns);
    EXPECT_EQ(edges.near(5 * s), 5 * s + 20 * ns);
    EXPECT_EQ(edges.near(6 * s), 6 * s - 3 * ns);
    // The closest edge is about 2 s away, too far to stand in for the one asked for.
    EXPECT_FALSE(edges.near(8 * s).has_value());  // a missing edge stays missing
}

// The tables: every deviation at the 1-2-5 taus equals the batch estimator
// on the same phase; a tau is shown only with at least 2m terms; the
// bounds bracket the value and narrow as the terms grow; the CSV carries
// one row per series, deviation and tau with terms.
TEST(Stability, TablesOnTheGridWithBounds) {
    // The fixed seed makes the noise the same in each run, so the checks on bounds and noise type
    // below cannot fail by chance.
    sim::Rng rng(7);
    std::vector<double> y;
    // The constant offset of 1e-7 is ten thousand times the noise. It is taken out with the mean
    // before the phase is formed.
    for (int i = 0; i < 2500; ++i) y.push_back(1e-7 + 1e-11 * rng.normal());
    const auto segments = sim::analysis::phaseWithoutMean(y, 1.0);
    StabilityTable t;
    t.series = "disciplined";
    t.available = true;
    computeStability(t, segments, 1.0);
    // 2500 frequency values, one per second, are the steps between 2501 phase points.
    EXPECT_EQ(t.samples, 2501u);
    // The grid ends at 1000 because an Allan term spans 2m intervals: m = 1000 leaves 2501 - 2000
    // = 501 terms, while m = 2000 would need more points than there are.
    EXPECT_EQ(gridFactors(2501), (std::vector<size_t>{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000}));
    // Each deviation has a point at all ten factors, even where it has no terms, so the loop has
    // to skip those before looking at a value or bounds.
    ASSERT_EQ(t.points.size(), 10u * kTableDeviations.size());
    double lastWidth = 0;
    for (const auto& p : t.points) {
        SCOPED_TRACE(std::string(deviationName(p.kind)) + " tau " + std::to_string(p.tau));
        const auto batch = sim::analysis::deviation(p.kind, std::span(segments), 1.0, p.m);
        EXPECT_EQ(p.terms, batch.terms);
        if (p.terms == 0) {
            EXPECT_FALSE(p.enough);
            continue;
        }
        EXPECT_DOUBLE_EQ(p.value, batch.value);
        EXPECT_EQ(p.enough, p.terms >= 2 * p.m);
        ASSERT_TRUE(p.lo && p.hi);
        EXPECT_LT(*p.lo, p.value);
        EXPECT_GT(*p.hi, p.value);
        ASSERT_TRUE(p.alpha.has_value());
        if (p.kind == sim::analysis::Deviation::Oadev) {
            // The width is taken relative to the value, because the deviation itself falls with
            // tau and would hide the growing uncertainty.
            const double width = (*p.hi - *p.lo) / p.value;
            EXPECT_GT(width, lastWidth);  // fewer independent terms at each longer tau
            lastWidth = width;
            // White frequency noise, told at the taus with enough points.
            if (p.m <= 50) {
                EXPECT_EQ(*p.alpha, 0);
                EXPECT_FALSE(p.alphaCarried);
            }
        }
    }
    // The overlapping estimator has N - 2m terms: 2501 - 1000 = 1501 is at least 2m = 1000. At m =
    // 1000 the 501 terms fall short of 2000. MDEV spans 3m points and has nothing left there.
    EXPECT_TRUE(t.at(sim::analysis::Deviation::Oadev, 500)->enough);    // 1501 terms
    EXPECT_FALSE(t.at(sim::analysis::Deviation::Oadev, 1000)->enough);  // 501 terms
    EXPECT_FALSE(t.at(sim::analysis::Deviation::Mdev, 1000)->enough);   // none
    EXPECT_TRUE(t.at(sim::analysis::Deviation::Oadev, 1000)->alphaCarried);

    std::ostringstream csv;
    writeStabilityCsv(csv, {t});
    std::istringstream lines(csv.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, stabilityCsvHeader());
    std::getline(lines, line);
    // A search result of 0 means that the row begins with this text, so ADEV at 1 s comes first.
    EXPECT_EQ(line.rfind("disciplined,adev,1,", 0), 0u) << line;
    // This point has terms but too few for the tables, and the CSV has it all the same. The
    // leading line break ties the match to the start of a row.
    EXPECT_NE(csv.str().find("\ndisciplined,adev,1000,"), std::string::npos);
    EXPECT_EQ(csv.str().find("\ndisciplined,mdev,1000,"), std::string::npos);  // no terms: no row
}

// The windows count back from the newest value: 4000 ones followed by 1000 threes, so the last
// 1000 must show no trace of the ones.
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
    // The last 3600 values are 2600 ones and 1000 threes, a mean of 5600 / 3600 = 1.556.
    EXPECT_NEAR(hour.mean, (2600 * 1.0 + 1000 * 3.0) / 3600, 1e-12);
}

// A made-up six-hour run whose tables are filled in directly, so the summary's text is tested
// apart from the estimators. It has one series with data and one without, and reaches modes 0 and
// 1 only.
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
    StabilityTable c;
    c.title = "disciplined oscillator";
    c.series = "disciplined";
    c.available = true;
    for (double tau : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
        const auto m = static_cast<size_t>(tau);
        auto add = [&](sim::analysis::Deviation kind, double v, size_t terms) {
            StabilityPoint p;
            p.kind = kind;
            p.m = m;
            p.tau = tau;
            p.value = v;
            p.terms = terms;
            p.enough = terms >= 2 * m;
            // The two bounds lie at different distances from the value, so swapping them in the
            // output would show: -10 % below and +20 % above.
            p.lo = 0.9 * v;
            p.hi = 1.2 * v;
            c.points.push_back(p);
        };
        // At 10000 s the ADEV has 21600 - 20000 = 1600 terms, below the 20000 that enough asks
        // for, so the value exists but the table must show a dash.
        add(sim::analysis::Deviation::Oadev, 2e-11 / tau, tau < 10000 ? 21600 - 2 * m : 1600);
        // From 1000 s on MDEV and TDEV are given no terms at all, the other way for a cell to end
        // up as a dash.
        add(sim::analysis::Deviation::Mdev, 1e-11 / tau, tau < 1000 ? 21600 - 3 * m : 0);
        add(sim::analysis::Deviation::Tdev, 3e-12, tau < 1000 ? 21600 - 3 * m : 0);
    }
    c.missing = 120;
    s.analysis.stability.push_back(c);
    // A series without data keeps its column, filled with dashes, and its reason is listed below
    // the table.
    StabilityTable missing;
    missing.title = "PPS";
    missing.missingReason = "no PPS reached the chip";
    s.analysis.stability.push_back(missing);
    return s;
}

TEST(Summary, AdevTableAndModes) {
    std::ostringstream out;
    RunSummary sample = sampleSummary();
    sample.analysis.window.how = "from t = 413 s to the end";
    writeSummary(out, sample);
    const std::string md = out.str();
    EXPECT_NE(md.find("over the analysis window (from t = 413 s to the end)."), std::string::npos) << md;
    EXPECT_NE(md.find("| tau (s) | disciplined oscillator | PPS |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 1 | 2.000e-11 (-10 % +20 %) | - |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 1000 | 2.000e-14 (-10 % +20 %) | - |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 10000 | - | - |"), std::string::npos) << md;  // 1600 terms, fewer than 2 tau
    EXPECT_NE(md.find("- PPS: no PPS reached the chip"), std::string::npos);
    EXPECT_NE(md.find("- disciplined oscillator: 120 seconds missing in the window; every estimate uses complete terms only"),
              std::string::npos);
    // MDEV, then TDEV, each a table of the same columns after the ADEV one.
    const size_t adevAt = md.find("| 1 | 2.000e-11");
    const size_t mdevAt = md.find("Modified Allan deviation (MDEV)");
    const size_t tdevAt = md.find("Time deviation (TDEV");
    // These must stop the test: substr throws when it is given npos as its start.
    ASSERT_NE(mdevAt, std::string::npos) << md;
    ASSERT_NE(tdevAt, std::string::npos) << md;
    EXPECT_LT(adevAt, mdevAt);
    EXPECT_LT(mdevAt, tdevAt);
    // The three tables share the same header row, so each is cut out by its heading. A search over
    // the whole text would find the ADEV table's rows and prove nothing about the others.
    const std::string mdev = md.substr(mdevAt, tdevAt - mdevAt);
    const std::string tdev = md.substr(tdevAt);
    EXPECT_NE(mdev.find("| tau (s) | disciplined oscillator | PPS |"), std::string::npos) << mdev;
    EXPECT_NE(mdev.find("| 10 | 1.000e-12 (-10 % +20 %) | - |"), std::string::npos) << mdev;
    EXPECT_NE(mdev.find("| 1000 | - | - |"), std::string::npos) << mdev;
    EXPECT_NE(tdev.find("| 100 | 3.000e-12 (-10 % +20 %) | - |"), std::string::npos) << tdev;
    EXPECT_NE(tdev.find("| 1000 | - | - |"), std::string::npos) << tdev;
    // The second column is the mode's run length, 2^1 = 2 s here and 2^2 = 4 s in the next row,
    // whose mode has no time set in the sample.
    EXPECT_NE(md.find("| 1 | 2 s | 9 s (9 s) |"), std::string::npos) << md;
    EXPECT_NE(md.find("| 2 | 4 s | not reached |"), std::string::npos) << md;
    EXPECT_NE(md.find("| simulated | 6 h 00 min 00 s (21600 s) |"), std::string::npos) << md;
    EXPECT_EQ(md.find("interrupted"), std::string::npos);

    RunSummary cut = sampleSummary();
    cut.interrupted = true;
    // The requested time stays at 21600 s, and it is that time, not the 100 s reached, that the
    // notice must name.
    cut.simulated = 100;
    std::ostringstream o2;
    writeSummary(o2, cut);
    EXPECT_NE(o2.str().find("**interrupted** before the 6 h 00 min 00 s asked for"), std::string::npos);
}

// Gives each test a directory path of its own, told apart by process and test name so that tests
// running in parallel do not meet. SetUp removes leftovers but does not create the directory,
// which leaves its creation to the code under test.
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

using testsupport::slurp;

// A run's files replace the previous run's only once all are written: before
// the commit the directory holds the old set untouched, after it the new one,
// and an old file the new run did not write is gone.
TEST_F(OutputDir, ReplacedOnlyWhenComplete) {
    // An empty string means success; otherwise the string is the message. The same holds for begin
    // and commit below.
    ASSERT_EQ(prepareOutputDir(dir_.string()), "");
    for (const char* name : {"truth.csv", "summary.md", "plots.log"}) std::ofstream(dir_ / name) << "old " << name;
    std::ofstream(dir_ / "trace.log.part") << "left by an earlier version";
    // The dump lies beside the output directory, as a file the user named elsewhere would, and
    // must follow the same rule as the files inside.
    const fs::path vcd = dir_.parent_path() / (dir_.filename().string() + "-pins.vcd");
    std::ofstream(vcd) << "old dump";
    {
        OutputSet set(dir_.string());
        ASSERT_EQ(set.begin(), "");
        std::string err;
        OutputFile* truth = set.create("truth.csv", err);
        OutputFile* summary = set.create("summary.md", err);
        OutputFile* dump = set.createOutside(vcd.string(), err);
        ASSERT_TRUE(truth && summary && dump) << err;
        truth->stream() << "new truth";
        summary->stream() << "new summary";
        dump->stream() << "new dump";
        // Closing flushes the new contents to disk, so a late write error is known while the old
        // files are still in place. The three checks after it prove that nothing has been replaced
        // yet.
        ASSERT_TRUE(set.closeAll(err)) << err;
        EXPECT_EQ(slurp(dir_ / "truth.csv"), "old truth.csv");
        EXPECT_EQ(slurp(dir_ / "summary.md"), "old summary.md");
        EXPECT_EQ(slurp(vcd), "old dump");
        // The list names what a run may leave, not just what this one wrote. That is how the old
        // plots.log is known to be removable although the set has no such file.
        ASSERT_EQ(set.commit({"truth.csv", "summary.md", "plots.log", "trace.log"}, "summary.md"), "");
    }
    EXPECT_EQ(slurp(dir_ / "truth.csv"), "new truth");
    EXPECT_EQ(slurp(dir_ / "summary.md"), "new summary");
    EXPECT_EQ(slurp(vcd), "new dump");
    EXPECT_FALSE(fs::exists(dir_ / "plots.log"));
    EXPECT_FALSE(fs::exists(dir_ / "trace.log.part"));
    EXPECT_FALSE(fs::exists(dir_ / OutputSet::kStaging));
    EXPECT_FALSE(fs::exists(vcd.string() + ".part"));
    // TearDown removes just the output directory, and this file is outside it.
    fs::remove(vcd);
}

// A set given up (a failed run, a second interrupt, a set dropped without a
// commit) leaves the previous outputs as they were and nothing of its own.
TEST_F(OutputDir, AbandonedSetLeavesThePreviousOutputs) {
    ASSERT_EQ(prepareOutputDir(dir_.string()), "");
    std::ofstream(dir_ / "summary.md") << "old";
    fs::create_directories(dir_ / OutputSet::kStaging);  // what a killed run leaves
    std::ofstream(dir_ / OutputSet::kStaging / "truth.csv") << "killed";
    {
        OutputSet set(dir_.string());
        ASSERT_EQ(set.begin(), "");
        // The killed run's staged file must be gone before anything new is staged, or it could be
        // committed with the new set.
        EXPECT_FALSE(fs::exists(dir_ / OutputSet::kStaging / "truth.csv"));
        std::string err;
        OutputFile* f = set.create("summary.md", err);
        ASSERT_TRUE(f) << err;
        // The block ends without closeAll or commit, so the set's destructor has to do the
        // cleaning up.
        f->stream() << "# half";
    }
    EXPECT_EQ(slurp(dir_ / "summary.md"), "old");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    // Comparing the whole listing also proves that the staging directory itself is gone.
    EXPECT_EQ(left, std::vector<std::string>{"summary.md"});
}

// A write the system refuses is caught at the write, with the file's name
// and the system's reason; the stream stops taking more.
TEST(OutputFileTest, FailedWriteNamesFileAndReason) {
    OutputFile f;
    // On Linux /dev/full opens normally and refuses every write with "no space left". The second
    // argument is the name used in messages in place of the path opened.
    ASSERT_TRUE(f.open("/dev/full", "out/truth.csv"));
    EXPECT_FALSE(f.failed());
    const std::string row(1000, 'x');
    // The first rows may only fill the stream's buffer, so the error appears when it is first
    // written out. The limit of 100 rows, 100000 bytes, keeps the test from hanging if the failure
    // is not noticed.
    for (int i = 0; i < 100 && !f.failed(); ++i) f.stream() << row;  // past the buffer
    EXPECT_TRUE(f.failed());
    EXPECT_EQ(f.error(), "cannot write out/truth.csv: No space left on device");
    // Closing must still report the earlier failure; a caller that looks only at this result would
    // otherwise take the file as complete.
    EXPECT_FALSE(f.close());
    OutputFile small;  // a failure that only the flush at close sees
    ASSERT_TRUE(small.open("/dev/full", "out/summary.md"));
    // Six bytes stay in the buffer, so no error is known until close writes them out.
    small.stream() << "# run\n";
    EXPECT_FALSE(small.close());
    EXPECT_EQ(small.error(), "cannot write out/summary.md: No space left on device");
}

TEST_F(OutputDir, Unusable) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_NE(prepareOutputDir((dir_ / "file").string()).find("not a directory"), std::string::npos);
    // The parent is a regular file, so the directory cannot be made below it.
    EXPECT_NE(prepareOutputDir((dir_ / "file" / "sub").string()), "");
    EXPECT_NE(prepareOutputDir((dir_ / "a" / "b").string()), "");  // one level only, like mkdir
    EXPECT_EQ(prepareOutputDir((dir_ / "fresh").string()), "");
    OutputFile f;
    EXPECT_FALSE(f.open((dir_ / "missing" / "truth.csv").string(), "missing/truth.csv"));
    EXPECT_EQ(f.error(), "cannot create missing/truth.csv: No such file or directory");
}

// gnuplot gives up on a plot whose points are all undefined, so the script
// must not ask for a column the run never filled.
TEST(Plots, OnlyColumnsWithData) {
    // Control is the only column marked as filled. The numbers looked for below are the truth
    // table's columns: 3 is the frequency error, 6 the control value and 7 the mode.
    PlotInput in;
    in.dir = "/tmp/x";
    in.duration = 3600;
    in.rows = 3600;
    in.haveControl = true;
    std::vector<StabilityTable> stability(1);
    stability[0].title = "PPS";
    stability[0].available = true;
    StabilityPoint few;  // a tau with too few terms is not drawn
    few.tau = 1000;
    few.value = 1e-11;
    few.terms = 3;
    // The point's enough flag keeps its default, so the series is available but has nothing to
    // draw, and the deviation plot must be left out altogether.
    stability[0].points.push_back(few);
    in.stability = &stability;
    std::vector<std::string> names;
    const std::string script = plotScript(in, names);
    EXPECT_EQ(names, (std::vector<std::string>{"control_mode.png"}));
    EXPECT_NE(script.find(":6 with steps"), std::string::npos);
    EXPECT_EQ(script.find(":7 with"), std::string::npos);
    EXPECT_EQ(script.find(":3 with"), std::string::npos);
    EXPECT_EQ(script.find("$adev"), std::string::npos);
    // gnuplot draws into a .part name, while the list of names holds the final one.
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
    // The test on column 1 is in seconds. Earlier rows become NaN, which gnuplot skips, so the
    // large pull-in values do not stretch the vertical scale.
    EXPECT_NE(locked.find("($1 >= 413 ? $3 : NaN)"), std::string::npos) << locked;
    EXPECT_NE(locked.find("($1 >= 413 ? $6 : NaN) with steps"), std::string::npos) << locked;
    // The axis is in minutes: 413 / 60 = 6.88333, up to 7200 / 60 = 120.
    EXPECT_NE(locked.find("set xrange [6.88333:120]"), std::string::npos) << locked;  // minutes
}

// Timeline events on every time axis (those in the panel's range only),
// the locked time error on its own scale, the control axis in DAC steps
// with their frequency meaning, and the MDEV/TDEV plot when a series shows
// a point.
TEST(Plots, EventsTimeErrorPanelAndUnits) {
    PlotInput in;
    in.dir = "/tmp/x";
    in.duration = 7200;
    in.rows = 7200;
    in.haveFreq = in.haveTimeError = in.haveControl = in.haveMode = true;
    in.zoomFrom = 3600;
    // Start and duration are in seconds. The first event covers 600 to 720 s, drawn as a band from
    // 10 to 12 minutes; the second has no duration and becomes a line at 5000 / 60 = 83.3333.
    in.events = {{600, 120, "pps_outage"}, {5000, 0, "satellites"}};
    in.freqPerStep = 7.62939453125e-13;
    std::vector<StabilityTable> stability(1);
    stability[0].title = "disciplined oscillator";
    stability[0].available = true;
    // One point for each deviation is enough to bring out both the ADEV picture and the combined
    // MDEV and TDEV one.
    for (auto kind : kTableDeviations) {
        StabilityPoint p;
        p.kind = kind;
        p.m = 1;
        p.tau = 1;
        p.value = 2e-12;
        p.terms = 3599;
        p.enough = true;
        p.lo = 1.9e-12;
        p.hi = 2.1e-12;
        stability[0].points.push_back(p);
    }
    in.stability = &stability;
    std::vector<std::string> names;
    const std::string g = plotScript(in, names);
    EXPECT_EQ(names, (std::vector<std::string>{"frequency_phase.png", "control_mode.png", "adev.png", "mdev_tdev.png"}));
    EXPECT_NE(g.find("set multiplot layout 4,1 title 'Disciplined"), std::string::npos) << g;
    EXPECT_NE(g.find("($1 >= 3600 ? $4 : NaN)"), std::string::npos) << g;  // time error from the window on
    // The outage as a band from 10 to 12 minutes on the full panels; the
    // panels from 60 minutes on only get the later event.
    EXPECT_NE(g.find("rect from 10, graph 0 to 12, graph 1"), std::string::npos) << g;
    EXPECT_NE(g.find("from 83.3333, graph 0 to 83.3333, graph 1 nohead"), std::string::npos) << g;
    const size_t zoom = g.find("set xrange [60:120]");
    ASSERT_NE(zoom, std::string::npos);
    // The text from the range setting to the next plot command holds the arrows and bands of that
    // one panel. The outage ends at 12 minutes, before the panel begins at 60, so no band may
    // appear in it.
    const std::string zoomed = g.substr(zoom, g.find("plot ", zoom) - zoom);
    EXPECT_EQ(zoomed.find("rect"), std::string::npos) << zoomed;
    EXPECT_NE(zoomed.find("83.3333"), std::string::npos) << zoomed;
    EXPECT_NE(g.find("set ylabel 'DAC steps (1 step = 7.6e-13)'"), std::string::npos) << g;
    EXPECT_NE(g.find("with yerrorlines"), std::string::npos);
    // Tau, value, lower and upper bound, in the order that yerrorlines reads them.
    EXPECT_NE(g.find("1 2e-12 1.9e-12 2.1e-12"), std::string::npos) << g;
    EXPECT_NE(g.find("set key outside"), std::string::npos);
}

// Identifiers follow the order of declaration, starting with ! for led. Neither signal is given a
// level, so both start as x. The change at time 0 follows the initial block under the existing #0
// stamp, and finish without a time adds no closing stamp.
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
    // Three significant digits, with the unit chosen after rounding: 999.9 µs rounds to 1000 and
    // must read 1 ms. The sign does not affect the unit, zero has none, and below a nanosecond the
    // unit stays ns.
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
    // Each row holds the rule, its limit, the shortest interval seen and the number of violations.
    // The three rows cover a broken rule, 3 µs against 4 µs, a kept one, and one with no interval
    // seen, which gets a dash instead of a number.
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
    // The total is the sum over the rows, 82905 + 0 + 0.
    EXPECT_EQ(t.violations(), 82905u);

    // The same table with this flag set must say which kind of parts was simulated, since the
    // results depend on it.
    t.partsAtEdge = true;
    std::ostringstream edge;
    writeBusTiming(edge, t);
    EXPECT_NE(edge.str().find("parts at the edge of their datasheet limits"), std::string::npos) << edge.str();

    std::ostringstream none;
    writeBusTiming(none, BusTiming{});
    EXPECT_TRUE(none.str().empty()) << "no buses, no section";
}

}  // namespace
