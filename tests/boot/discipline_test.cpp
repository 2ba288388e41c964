// The disciplining loop of the booted firmware against the bench world:
// the loop steers a reference that is off frequency, survives a PPS
// outage, realigns its local pulse, and writes one record per run.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "discipline/pll_state.h"

namespace boottest {
namespace {

using sim::bench::BenchWorld;

// A console record split at its commas.
struct Record {
    std::string text;
    std::vector<std::string> fields;
    int captures() const { return std::atoi(fields.at(2).c_str()); }
    int freqDiff() const { return std::atoi(fields.at(9).c_str()); }
};

std::vector<Record> records(const std::string& console) {
    std::vector<Record> out;
    size_t start = 0;
    for (size_t nl = console.find('\n'); nl != std::string::npos; nl = console.find('\n', start)) {
        Record r;
        r.text = console.substr(start, nl - start);
        std::stringstream in(r.text);
        std::string field;
        while (std::getline(in, field, ',')) r.fields.push_back(field);
        out.push_back(r);
        start = nl + 1;
    }
    return out;
}

// Full scale of the control value pulls the reference by 1e-6.
constexpr double kGain = 1e-6 / 262144.0;

TEST_F(Booted, LoopPullsAReferenceThatRunsHighAndLogsEveryRun) {
    Options o;
    o.reference.offset = 1e-7;
    o.reference.gainPerStep = kGain;
    start(o);
    runUntil(70);

    const auto& status = record<gpsdoStatus_type>("gpsdoStatus");
    EXPECT_GE(status.mode, 2);
    // The reference runs high: the control value went down, and the
    // oscillator now runs within 1e-8.
    EXPECT_LT(global<int32_t>("dac32"), 0);
    EXPECT_LT(std::fabs(world->reference().fractionalError()), 1e-8);

    const std::string console = world->consoleText();
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.back(), '\n');
    EXPECT_EQ(console.find('\r'), std::string::npos);
    const auto runs = records(console);
    // One record per evaluated run (each evaluation counts its ticks first).
    EXPECT_EQ(runs.size(), world->traceCount("capture num"));
    ASSERT_GE(runs.size(), 6u);
    for (const Record& r : runs) {
        EXPECT_EQ(std::count(r.text.begin(), r.text.end(), ','), 13) << r.text;
    }
    // The counted error, in ticks per second: the first run sees the
    // start-up words (about 4e-7 high), then the error shrinks to the
    // counting resolution.
    const auto perSecond = [](const Record& r) { return std::fabs(double(r.freqDiff()) / r.captures()); };
    EXPECT_GE(perSecond(runs[0]), 30.0);
    EXPECT_LT(perSecond(runs[1]), perSecond(runs[0]));
    for (size_t i = 3; i < runs.size(); ++i) {
        EXPECT_LE(perSecond(runs[i]), 3.0) << runs[i].text;
    }
    EXPECT_LE(perSecond(runs.back()), 1.0);
}

TEST_F(Booted, ConsoleBytesLeaveOneAtATimeAtTheBaudRate) {
    Options o;
    start(o);
    runUntil(8);
    const auto& bytes = world->console();
    ASSERT_GE(bytes.size(), 100u);
    // 10 bits at 115207 baud (the divider of 100 MHz / 115200).
    const double frame = 10.0 / (100e6 / 868.0);
    double shortest = 1.0;
    for (size_t i = 1; i < bytes.size(); ++i) {
        shortest = std::min(shortest, sim::toSeconds(bytes[i].time - bytes[i - 1].time));
    }
    EXPECT_NEAR(shortest, frame, 1e-8);
}

TEST_F(Booted, PpsOutageRestartsTheRunWithoutModeChangeAndRecovers) {
    Options o;
    start(o);
    runUntil(30.5);
    const auto& status = record<gpsdoStatus_type>("gpsdoStatus");
    const int mode = status.mode;
    ASSERT_GE(mode, 1);
    const size_t recordsBefore = records(world->consoleText()).size();

    world->pps().stop();  // last edge at 30 s
    std::vector<int> modes;
    for (double s : {33.0, 36.0, 39.0}) {
        engine.at(sim::seconds(s), [&] { modes.push_back(record<gpsdoStatus_type>("gpsdoStatus").mode); });
    }
    runUntil(40.5);
    world->pps().start(engine.now());  // edges again from 41 s
    runUntil(70);

    std::vector<double> failures;
    for (const auto& m : world->trace()) {
        if (m.text.find("XXX capture fail PPS NG") != std::string::npos) failures.push_back(sim::toSeconds(m.time));
    }
    // Reported from the loss of the flag (about 2.3 s) until the PPS is
    // back, about every 1.1 s.
    ASSERT_GE(failures.size(), 6u);
    EXPECT_LE(failures.size(), 9u);
    EXPECT_GT(failures.front(), 32.0);
    EXPECT_LT(failures.back(), 42.5);
    for (size_t i = 1; i < failures.size(); ++i) {
        EXPECT_NEAR(failures[i] - failures[i - 1], 1.1, 0.02) << i;
    }
    EXPECT_EQ(modes, std::vector<int>(3, mode));
    // The loop measures again.
    EXPECT_GT(records(world->consoleText()).size(), recordsBefore);
    EXPECT_GE(record<gpsdoStatus_type>("gpsdoStatus").mode, mode);
}

// The wire to the PPS interrupt breaks while the capture input still sees
// every edge: the heartbeat loses the PPS flag, yet runs keep completing
// now and then (one that completes within the 1.1 s between restarts).
// Such a run is dropped, never evaluated, until the wire is mended.
TEST_F(Booted, RunCompletedWhileThePpsFlagIsDownIsDropped) {
    Options o;
    o.reference.offset = 1e-6;  // 100 ticks a second and not steerable:
    o.reference.gainPerStep = 0;  // the loop stays in mode 0, runs of one second
    start(o);
    runUntil(10.0);
    ASSERT_GT(world->traceCount("capture num"), 0u);
    world->pps().cutInterruptLine(true);
    runUntil(40.0);
    world->pps().cutInterruptLine(false);
    runUntil(50.0);

    std::vector<double> failures, evaluations;
    for (const auto& m : world->trace()) {
        const double t = sim::toSeconds(m.time);
        if (m.text.find("XXX capture fail PPS NG") != std::string::npos) failures.push_back(t);
        if (m.text.find("capture num") != std::string::npos) evaluations.push_back(t);
    }
    ASSERT_GE(failures.size(), 20u);
    EXPECT_GT(failures.front(), 12.0);  // the flag is lost about 2.3 s after the cut
    EXPECT_LT(failures.back(), 41.0);
    // A dropped run restarts the capture at once instead of reporting and
    // pausing: the report after it comes 0.1 s later than the usual 1.1 s.
    int dropped = 0;
    for (size_t i = 1; i < failures.size(); ++i) {
        const double gap = failures[i] - failures[i - 1];
        if (gap > 1.15) ++dropped;
        EXPECT_NEAR(gap, 1.15, 0.1) << failures[i];
    }
    EXPECT_GE(dropped, 1) << "no run completed while the flag was down";
    for (double t : evaluations) {
        EXPECT_FALSE(t > failures.front() - 1.0 && t < failures.back()) << "a run evaluated at " << t;
    }
    EXPECT_GT(evaluations.back(), 41.0) << "evaluated again once the wire is mended";
    EXPECT_EQ(record<gpsdoStatus_type>("gpsdoStatus").mode, 0);
}

TEST_F(Booted, TooFewSatellitesAbortTheRunsUntilMoreAreInUse) {
    Options o;
    o.satellites = 3;
    start(o);
    runUntil(15);
    // Each poll sees the fix with 3 satellites: the run is restarted and
    // reported, then the task pauses 1.1 s.  (A one-second run may still
    // complete within that pause and be evaluated before the next check.)
    std::vector<double> aborts;
    for (const auto& m : world->trace()) {
        if (m.text.find("XXX capture fail PPS OK, STA 3 XXX") != std::string::npos) {
            aborts.push_back(sim::toSeconds(m.time));
        }
    }
    ASSERT_GE(aborts.size(), 8u);
    int paced = 0;
    for (size_t i = 1; i < aborts.size(); ++i) {
        if (std::fabs(aborts[i] - aborts[i - 1] - 1.1) < 0.02) ++paced;
    }
    EXPECT_GE(paced, static_cast<int>(aborts.size()) / 2);
    const size_t recordsBefore = records(world->consoleText()).size();

    world->receiver().setSatellites(4);
    runUntil(30);
    for (const auto& m : world->trace()) {
        if (sim::toSeconds(m.time) > 16.5) {
            EXPECT_EQ(m.text.find("capture fail"), std::string::npos) << m.text;
        }
    }
    EXPECT_GE(records(world->consoleText()).size(), recordsBefore + 2);
}

TEST_F(Booted, FarPhaseRealignsTheLocalPulseAtTheNextPps) {
    Options o;
    o.ppsPhase = sim::seconds(0.3);  // the local pulse starts about 0.3 s off
    start(o);
    std::vector<sim::TruePs> pulses;
    board.watchPin(simport::pinId('B', 5), [&](sim::TruePs t, bool high) {
        if (high) pulses.push_back(t);
    });
    const auto& status = record<gpsdoStatus_type>("gpsdoStatus");

    // The first phase-fitted run (mode 5, 32 s) finds the mean phase about
    // 0.3 s off and asks for the realignment.
    ASSERT_TRUE(runUntilTrue([&] { return status.reg.ave != 0.0f; }, 150.0));
    const float farAve = status.reg.ave;
    EXPECT_GT(std::fabs(farAve), 1e6f);
    EXPECT_EQ(status.genCaptureNum, 32);
    runUntil(now() + 2.0);
    EXPECT_EQ(global<uint8_t>("resetTim3CntEnb"), 0);  // served at a PPS edge
    runUntil(now() + 1.0);
    // Since then the local pulse rises with the PPS: both come from the
    // same clock.
    ASSERT_FALSE(pulses.empty());
    EXPECT_LT(std::fabs(sim::toSeconds(pulses.back() - world->pps().lastEdge())), 1e-6);

    // The next run fits a mean phase below 0.5 ms.
    ASSERT_TRUE(runUntilTrue([&] { return status.reg.ave != farAve; }, now() + 80.0));
    EXPECT_EQ(status.genCaptureNum, 64);
    EXPECT_LT(std::fabs(status.reg.ave), 50000.0f);
}

}  // namespace
}  // namespace boottest
