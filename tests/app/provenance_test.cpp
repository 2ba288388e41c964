// What a run records of itself: the effective scenario, which must give the
// same world back, and provenance.toml with the command line, the revision
// and the hashes of every file that went in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "replay_notes.h"
#include "report/provenance.h"
#include "report/summary.h"
#include "sim/world/scenario.h"
#include "read_file.h"

namespace fs = std::filesystem;
using namespace app::report;
using sim::world::effectiveToml;

namespace {

using testsupport::slurp;

// Loads the effective text of `s` again: the same text must come back, so
// every key read back holds what was written.
void expectFixedPoint(const sim::world::Scenario& s, const std::string& label) {
    // One comparison of texts covers every key that is written, but it cannot notice a key that
    // the writer leaves out or a value it rounds on the first pass.
    const std::string text = effectiveToml(s);
    const auto again = sim::world::loadScenarioText(text, label + " (effective)");
    ASSERT_TRUE(again) << label << ": " << again.error << "\n" << text;
    EXPECT_EQ(effectiveToml(again.scenario), text) << label;
}

TEST(EffectiveScenario, EveryShippedScenarioComesBack) {
    int seen = 0;
    for (const auto& e : fs::directory_iterator(GPSDO_SOURCE_DIR "/scenarios")) {
        // The directory also holds other files, such as replay.nmea.
        if (e.path().extension() != ".toml") continue;
        const auto loaded = sim::world::loadScenario(e.path().string());
        ASSERT_TRUE(loaded) << loaded.error;
        expectFixedPoint(loaded.scenario, e.path().filename().string());
        ++seen;
    }
    // Without a minimum the test would pass on a directory where the loop found no scenario.
    EXPECT_GT(seen, 10);
}

// Values that a short number format would round, text that needs escapes,
// profiles, and an event of every kind with every field it takes.
TEST(EffectiveScenario, ExactValuesEscapesProfilesAndEveryEvent) {
    const std::string file = R"(
[scenario]
name = "quote \" back\\slash tab\t degree °C \u0001\u007F \u0000"
description = """two
lines"""
seed = 9223372036854775807
duration = 12.345678901234567
[oscillator]
preset = "cheap"
offset = 1.2345678901234567e-7
white_fm = 3e-25
[receiver]
sentences = ["RMC", "ZDA"]
constellations = ["GPS", "GLONASS"]
[environment]
temperature_profile = [{ at = 0, value = 20 }, { at = 100.5, value = 30.25, shape = "ramp" }]
humidity_diurnal = 0.1
[devices]
lcd_address = "absent"
power_up_at = 0.12345678901234567
[[timeline]]
type = "pps_outage"
at = 10
duration = 5.5
[[timeline]]
type = "satellites"
at = 11
gps = 3
glonass = 0
[[timeline]]
type = "corruption"
at = 12
duration = 1
corrupt_rate = 0.001
garbage_max = 7
glitch_rate = 0.004
[[timeline]]
type = "garbage_burst"
at = 13
length = 99
[[timeline]]
type = "lcd_vanish"
at = 14
[[timeline]]
type = "pps_missing"
at = 15
[[timeline]]
type = "wire_low"
at = 16
duration = 2
bus = "lcd"
wire = "scl"
)";
    const auto loaded = sim::world::loadScenarioText(file, "tricky.toml");
    ASSERT_TRUE(loaded) << loaded.error;
    expectFixedPoint(loaded.scenario, "tricky.toml");
    // The fields are compared as well because a lossy writer can still reach a fixed point: were
    // 1.2345678901234567e-7 written as 1.23e-7, it would load as 1.23e-7 and give the same text
    // again.
    const auto again = sim::world::loadScenarioText(effectiveToml(loaded.scenario), "again");
    ASSERT_TRUE(again) << again.error;
    const sim::world::Scenario& a = loaded.scenario;
    const sim::world::Scenario& b = again.scenario;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.description, a.description);
    EXPECT_EQ(b.seed, 9223372036854775807u);
    EXPECT_EQ(b.duration, a.duration);
    EXPECT_EQ(b.oscillator.offset, 1.2345678901234567e-7);
    EXPECT_EQ(b.oscillator.whiteFm, 3e-25);  // the file's, not the preset's
    EXPECT_EQ(b.oscillator.flickerFm, a.oscillator.flickerFm);  // the preset's
    ASSERT_EQ(b.environment.temperature.points.size(), 2u);
    EXPECT_EQ(b.environment.temperature.points[1].at, 100.5);
    EXPECT_EQ(b.environment.temperature.points[1].shape, sim::world::Shape::Ramp);
    // "absent" loads as no address, and that has to survive being written out and read back.
    EXPECT_FALSE(b.devices.lcdAddress);
    EXPECT_EQ(b.devices.powerUpAt, a.devices.powerUpAt);
    // The loop below indexes both timelines, so their lengths must agree first.
    ASSERT_EQ(b.timeline.size(), a.timeline.size());
    // Every field is compared for every kind of event, including those the event does not set. The
    // satellites event, for instance, gives glonass as 0 and leaves bds out, and both must come
    // back as they were loaded.
    for (size_t i = 0; i < a.timeline.size(); ++i) {
        EXPECT_EQ(b.timeline[i].kind, a.timeline[i].kind) << i;
        EXPECT_EQ(b.timeline[i].at, a.timeline[i].at) << i;
        EXPECT_EQ(b.timeline[i].duration, a.timeline[i].duration) << i;
        EXPECT_EQ(b.timeline[i].gps, a.timeline[i].gps) << i;
        EXPECT_EQ(b.timeline[i].bds, a.timeline[i].bds) << i;
        EXPECT_EQ(b.timeline[i].glonass, a.timeline[i].glonass) << i;
        EXPECT_EQ(b.timeline[i].faults.corruptRate, a.timeline[i].faults.corruptRate) << i;
        EXPECT_EQ(b.timeline[i].faults.garbageMaxBytes, a.timeline[i].faults.garbageMaxBytes) << i;
        EXPECT_EQ(b.timeline[i].length, a.timeline[i].length) << i;
        EXPECT_EQ(b.timeline[i].faults.glitchRate, a.timeline[i].faults.glitchRate) << i;
        EXPECT_EQ(b.timeline[i].bus, a.timeline[i].bus) << i;
        EXPECT_EQ(b.timeline[i].wire, a.timeline[i].wire) << i;
    }
}

TEST(Provenance, Sha256OfAFile) {
    const fs::path p = fs::path(testing::TempDir()) / ("gpsdo-sha-" + std::to_string(getpid()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(p) << "abc";
    std::string err;
    // "abc" is a published test message for SHA-256, so the digest is checked against a value from
    // outside the program.
    EXPECT_EQ(sha256File(p.string(), err), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fs::remove(p);
    // For a file that cannot be read the result is an empty string, and the system's reason is
    // left in `err`.
    EXPECT_EQ(sha256File(p.string(), err), "");
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(Provenance, ShellLineQuotesWhatNeedsIt) {
    EXPECT_EQ(shellLine({"gpsdo-sim", "--duration", "1.5h", "--set", "receiver.pps_jitter_ns=50"}),
              "gpsdo-sim --duration 1.5h --set receiver.pps_jitter_ns=50");
    // An empty argument must become '' or it would vanish from the line. A single quote cannot
    // stand inside single quotes, so it's turns into 'it', an escaped quote, and 's'.
    EXPECT_EQ(shellLine({"gpsdo-sim", "--set", "timeline=[{type=\"core_hold\", at=20}]", "", "it's"}),
              "gpsdo-sim --set 'timeline=[{type=\"core_hold\", at=20}]' '' 'it'\\''s'");
}

// provenance.toml is TOML whatever the command line held.
TEST(Provenance, FileReadsBack) {
    Provenance p;
    // One argument for each difficulty: quotes with a backslash, a character outside ASCII, and a
    // tab.
    p.argv = {"gpsdo-sim", "--set", "scenario.name=\"x\\y\"", "20 \u00b0C", "a\tb"};
    p.workingDir = "/tmp";
    p.version = "abc1234-dirty";
    p.scenarioPath = "s.toml";
    p.scenarioSha256 = "00";
    p.overrides = {"scenario.name=\"x\\y\""};
    // This is 2^63 - 1, the largest value a signed 64-bit TOML integer holds, hence the read as
    // int64_t below.
    p.seed = 9223372036854775807u;
    p.duration = 5400.5;
    std::ostringstream out;
    writeProvenance(out, p);
    const auto parsed = toml::parse(out.str());
    // value<>() gives an optional, so a missing key or one of another type fails the comparison
    // instead of crashing the test.
    EXPECT_EQ(parsed["argv"][2].value<std::string>(), "scenario.name=\"x\\y\"");
    EXPECT_EQ(parsed["argv"][3].value<std::string>(), "20 \u00b0C");
    EXPECT_EQ(parsed["argv"][4].value<std::string>(), "a\tb");
    EXPECT_EQ(parsed["overrides"][0].value<std::string>(), p.overrides[0]);
    EXPECT_EQ(parsed["version"].value<std::string>(), "abc1234-dirty");
    EXPECT_EQ(parsed["seed"].value<int64_t>(), 9223372036854775807);
    EXPECT_EQ(parsed["duration_s"].value<double>(), 5400.5);
    EXPECT_EQ(parsed["command"].value<std::string>(), shellLine(p.argv));
    // Bytes that are not UTF-8 (a command line may hold any) still make a
    // file that reads, each byte as the character of that number.
    p.argv = {"gpsdo-sim", std::string("caf\xe9")};
    std::ostringstream latin;
    writeProvenance(latin, p);
    // E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the argument is invalid
    // as it stands. It comes back as U+00E9, which is the two bytes C3 A9.
    EXPECT_EQ(toml::parse(latin.str())["argv"][1].value<std::string>(), "caf\u00e9");
}

// The summary's header tells a run with overrides from a default one.
TEST(SummaryHeader, OverridesAndRevision) {
    RunSummary s;
    s.provenance.version = "abc1234";
    std::ostringstream plain;
    writeSummary(plain, s);
    // Both rows are searched for as one string, so this also fixes their order and that nothing
    // stands between them.
    EXPECT_NE(plain.str().find("| overrides | none |\n| program revision | abc1234 |\n"), std::string::npos)
        << plain.str();
    // The second override holds a | to show that it is escaped; a bare one would end the table
    // cell early.
    s.provenance.overrides = {"receiver.pps_jitter_ns=50", "scenario.name=a|b"};
    std::ostringstream with;
    writeSummary(with, s);
    EXPECT_NE(with.str().find("| overrides | `receiver.pps_jitter_ns=50`, `scenario.name=a\\|b` |\n"),
              std::string::npos)
        << with.str();
}

// The checksum as NMEA defines it, to make test sentences.
std::string sentence(const std::string& body) {
    unsigned sum = 0;
    // The checksum is the XOR of the characters between $ and *: a body of "A" gives "$A*41". The
    // cast keeps a negative char from setting bits above the low eight, which would print more
    // than two digits.
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "*%02X", sum);
    return "$" + body + buf;
}

// Makes two sentences, an RMC and a GGA, for each second. The RMC time runs from 12:00:10 to
// 12:00:59 and then starts over, which keeps the seconds at two digits; the GGA time never moves.
// A log of 100 seconds therefore spans only 49 by its first and last RMC times, yet has to count
// as 100 below.
std::vector<std::string> log(int seconds, const std::string& ddmmyy) {
    std::vector<std::string> lines;
    for (int k = 0; k < seconds; ++k) {
        lines.push_back(sentence("GNRMC,1200" + std::to_string(10 + k % 50) + ".000,A,5000.0,N,00800.0,E,0.0,0.0," +
                                 ddmmyy + ",,,A"));
        lines.push_back(sentence("GNGGA,120000.000,5000.0,N,00800.0,E,1,08,1.0,100.0,M,47.0,M,,"));
    }
    return lines;
}

TEST(ReplayNotes, DateLengthAndChecksums) {
    app::ReplayPlan plan;
    plan.start = {2024, 1, 15, 12, 0, 0};
    plan.runSeconds = 100;
    // The log starts to play this long after the run does. That is why 50 seconds of it end at t =
    // 51 s, while 100 seconds outlast a run of 100 s.
    plan.bootDelay = 1;
    // In the garbage case the first line has a wrong checksum (its XOR is 01, not 00), the second
    // a checksum that is not hex, and the third no framing at all, which makes 3 of 4. The last
    // line is valid and of the scenario's date, and the log loops, so neither the date nor the
    // length adds a note.
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool loop;
        std::vector<std::string> notes;  // a part of each expected note, in order
    } cases[] = {
        {"fits", log(100, "150124"), false, {}},
        {"another day", log(100, "010624"), false, {"starts on 2024-06-01, the scenario on 2024-01-15"}},
        {"too short", log(50, "150124"), false, {"holds 50 seconds of sentences and the run lasts 100 s: the receiver falls silent at about t = 51 s"}},
        {"too short, looped", log(50, "150124"), true, {}},
        {"garbage", {"$GNRMC,x*00", "$GNGGA*ZZ", "noise", sentence("GNRMC,120000.000,A,,,,,,,150124,,,A")},
         true, {"3 of the 4 lines"}},
    };
    for (const auto& c : cases) {
        // The plan is shared by all cases; this is the one field that changes between them.
        plan.loop = c.loop;
        const auto notes = app::replayNotes(c.lines, "r.nmea", plan);
        // A note too many fails here as much as a missing one, and equal sizes keep the indexing
        // below in range.
        ASSERT_EQ(notes.size(), c.notes.size()) << c.what << ": " << testing::PrintToString(notes);
        for (size_t i = 0; i < notes.size(); ++i) {
            EXPECT_NE(notes[i].find(c.notes[i]), std::string::npos) << c.what << ": " << notes[i];
            EXPECT_NE(notes[i].find("r.nmea"), std::string::npos) << notes[i];
        }
    }
}

// Runs the real program in a directory of its own for each test. The name is made from the process
// id and the test's name, so tests running at the same time do not meet, and the directory is
// removed afterwards.
class Recorded : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-recorded-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // `args` is passed through the shell, so anything with spaces, quotes or brackets must come
    // already quoted. Each call replaces stderr_ with its own run's messages. The result is the
    // exit status, or -1 if the command did not end by a normal exit.
    int run(const std::string& args) {
        const std::string cmd = std::string(GPSDO_SIM_BINARY) + " " + args + " >/dev/null 2>" +
                                (dir_ / "stderr.txt").string() + " </dev/null";
        const int status = std::system(cmd.c_str());
        stderr_ = slurp(dir_ / "stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path dir_;
    std::string stderr_;
};

// The effective scenario of a run with overrides, given back alone, makes
// the same run byte for byte; the record names the overrides and hashes the
// inputs as they are on disk.
TEST_F(Recorded, EffectiveScenarioRepeatsTheRun) {
    const fs::path a = dir_ / "a", b = dir_ / "b";
    const std::string scenario = GPSDO_SOURCE_DIR "/scenarios/replay.toml";
    // The timeline value is in single quotes for the shell, which would otherwise strip its double
    // quotes and split it at the spaces.
    ASSERT_EQ(run(scenario + " --duration 90.5s --seed 7 --quiet --set receiver.pps_jitter_ns=50 --set "
                             "'timeline=[{type=\"pps_outage\", at=30, duration=20}]' --out " + a.string()),
              0)
        << stderr_;
    // Duration, seed and overrides are not repeated here, so run b can match run a only if
    // scenario.toml carries all of them.
    ASSERT_EQ(run((a / "scenario.toml").string() + " --quiet --out " + b.string()), 0) << stderr_;
    // summary.md and provenance.toml are not in the list, since they record the command line and
    // overrides, which differ between the two runs.
    for (const char* f : {"console.log", "trace.log", "truth.csv", "health.csv", "lcd.log", "scenario.toml"}) {
        EXPECT_EQ(slurp(a / f), slurp(b / f)) << f;
    }
    const std::string truth = slurp(a / "truth.csv");
    EXPECT_EQ(std::count(truth.begin(), truth.end(), '\n'), 90);  // header, seconds 1 to 89

    const auto rec = toml::parse(slurp(a / "provenance.toml"));
    std::string err;
    EXPECT_EQ(rec["scenario"].value<std::string>(), scenario);
    EXPECT_EQ(rec["scenario_sha256"].value<std::string>(), sha256File(scenario, err));
    // The command line names no replay log: the scenario brings it in, and it must be hashed all
    // the same.
    EXPECT_EQ(rec["replay_sha256"].value<std::string>(), sha256File(GPSDO_SOURCE_DIR "/scenarios/replay.nmea", err));
    // No image was given either, so its path is taken from the record and the file hashed again to
    // compare.
    const std::string image = rec["image"].value_or(std::string());
    EXPECT_EQ(rec["image_sha256"].value<std::string>(), sha256File(image, err));
    EXPECT_EQ(rec["seed"].value<int64_t>(), 7);
    EXPECT_EQ(rec["duration_s"].value<double>(), 90.5);
    // as_array() gives a null pointer for anything that is not an array, and the next line follows
    // it.
    ASSERT_TRUE(rec["overrides"].as_array());
    // Only the two --set values count as overrides; --duration and --seed do not.
    EXPECT_EQ(rec["overrides"].as_array()->size(), 2u);
    EXPECT_EQ(rec["overrides"][0].value<std::string>(), "receiver.pps_jitter_ns=50");
    // The revision depends on the build, so all that can be asked of it is that it is there.
    EXPECT_FALSE(rec["version"].value_or(std::string()).empty());
    const std::string summary = slurp(a / "summary.md");
    EXPECT_NE(summary.find("| overrides | `receiver.pps_jitter_ns=50`, `timeline=[{type=\"pps_outage\", at=30, "
                           "duration=20}]` |"),
              std::string::npos)
        << summary;
    // Run b was given no --set, so it reports none, although the values overridden in run a are
    // part of its scenario.
    EXPECT_NE(slurp(b / "summary.md").find("| overrides | none |"), std::string::npos);
}

// A replay log that does not fit the run is told before it starts, and in
// the summary.
TEST_F(Recorded, ReplayLogThatDoesNotFit) {
    ASSERT_EQ(run("--duration 200s --nmea-replay " GPSDO_SOURCE_DIR "/scenarios/replay.nmea --out " +
                  (dir_ / "o").string()),
              0)
        << stderr_;
    // rfind() from position 0 can match only at the very start, so the first thing printed must be
    // a note. The search below begins with a newline and so needs another note on a later line.
    EXPECT_EQ(stderr_.rfind("gpsdo-sim: note: the replay log ", 0), 0u) << stderr_;
    EXPECT_NE(stderr_.find("\ngpsdo-sim: note: the replay log "), std::string::npos) << stderr_;  // two of them
    const std::string summary = slurp(dir_ / "o" / "summary.md");
    // Both mismatches have to reach the summary: the log's date against that of the scenario, and
    // its 120 seconds against a run of 200.
    EXPECT_NE(summary.find("starts on 2024-06-01, the scenario on 2024-01-15"), std::string::npos) << summary;
    EXPECT_NE(summary.find("holds 120 seconds of sentences and the run lasts 200 s"), std::string::npos) << summary;
}

}  // namespace
