// Scenario files: the shipped ones load, bad ones are rejected with a
// message naming file, line and key, overrides behave like file keys.
#include "sim/world/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "receiver_support.h"

namespace {

using namespace sim::world;
using sim::kPsPerSecond;

// Checks the scenario loader through three entrances: files read by loadScenario, short texts
// given to loadScenarioText, and key=value assignments given to applyOverride. Each returns a
// result with ok and an error text, and the tests look for fragments of that text, so the wording
// around them can change. Two tests go on to build a GnssReceiver from a loaded scenario and
// compare what it sends with the scenario's start time or its recorded log. Scenario files and the
// documentation are found below GPSDO_SOURCE_DIR, which the build has to define.
std::string scenarioPath(const std::string& name) {
    return std::string(GPSDO_SOURCE_DIR) + "/scenarios/" + name + ".toml";
}

// File names without the extension. The name key inside each file must be the same, and a new file
// in the folder has to be added here, or the count in the first test no longer fits.
const char* const kShipped[] = {"default",         "cheap-vcxo",  "premium-ocxo", "pps-outage",
                                "few-satellites",  "temperature-step", "noisy-line", "cold-reference",
                                "no-lcd",          "no-sensor",   "leap-day",     "replay",
                                "three-satellites", "garbage-burst", "sensor-vanish", "pps-missing",
                                "pps-extra",       "pps-outage-long", "temperature-step-hold", "core-hold",
                                "corrupt-hour", "reference-late", "fast-watchdog", "line-glitches",
                                "sensor-wire-low", "lcd-dead"};

TEST(ShippedScenarios, AllLoadAndSayWhatTheyAre) {
    for (const char* name : kShipped) {
        SCOPED_TRACE(name);
        const LoadResult r = loadScenario(scenarioPath(name));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.scenario.name, name);
        EXPECT_FALSE(r.scenario.description.empty());
    }
    // Every file in the folder is one of them.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::string(GPSDO_SOURCE_DIR) + "/scenarios")) {
        // Adds 1 for a .toml file and 0 for anything else, so the recorded log replay.nmea in the
        // same folder is not counted.
        files += e.path().extension() == ".toml";
    }
    // Each listed name has been loaded above, so with no name listed twice, equal counts mean that
    // list and folder hold the same files.
    EXPECT_EQ(files, std::size(kShipped));
}

TEST(ShippedScenarios, CarryTheirDistinctiveSettings) {
    // Drops ok and the error text, so a file that fails to load shows up here as wrong values. The
    // first test reports the reason. The at(0) calls below throw on an empty timeline instead of
    // reading past its end.
    auto load = [](const char* name) { return loadScenario(scenarioPath(name)).scenario; };
    // Compared exactly, without a tolerance: the value is parsed from decimal text in the file and
    // in this source, and the same decimal gives the same double.
    EXPECT_EQ(load("cheap-vcxo").oscillator.tempco, 1e-9);
    EXPECT_EQ(load("premium-ocxo").oscillator.flickerFm, 1.8e-25);
    EXPECT_FALSE(load("no-lcd").devices.lcdAddress.has_value());
    EXPECT_FALSE(load("no-sensor").devices.sensorPresent);
    EXPECT_FALSE(load("cold-reference").oscillator.warmStart);
    EXPECT_EQ(load("cold-reference").timeline.at(0).kind, EventKind::ReferenceAbsent);
    EXPECT_EQ(load("pps-outage").timeline.size(), 2u);
    EXPECT_EQ(load("noisy-line").timeline.at(0).faults.overlongLength, 1100);
    const Scenario step = load("temperature-step");
    // The rise is a jump, with 20 degrees still holding one second before 7200. The way back is
    // not: at 16200 s the value is 25, halfway between 30 and 20.
    EXPECT_EQ(step.environment.temperature.atSeconds(7199), 20.0);
    EXPECT_EQ(step.environment.temperature.atSeconds(7200), 30.0);
    EXPECT_EQ(step.environment.temperature.atSeconds(16200), 25.0);
    EXPECT_EQ(step.environment.temperature.atSeconds(20000), 20.0);
    // The fault scenarios: one event each where it says.
    EXPECT_EQ(load("garbage-burst").timeline.at(0).kind, EventKind::GarbageBurst);
    EXPECT_EQ(load("garbage-burst").timeline.at(0).length, 2000);
    EXPECT_EQ(load("pps-missing").timeline.at(0).kind, EventKind::PpsMissing);
    EXPECT_EQ(load("pps-extra").timeline.at(0).kind, EventKind::PpsExtra);
    EXPECT_EQ(load("pps-outage-long").timeline.at(0).duration, 3600.0);
    EXPECT_EQ(load("sensor-vanish").timeline.at(0).kind, EventKind::SensorVanish);
    EXPECT_EQ(load("core-hold").timeline.at(0).kind, EventKind::CoreHold);
    EXPECT_EQ(load("core-hold").timeline.at(0).duration, 2.0);
    // Nearly twelve hours into the run, the raised temperature must still hold.
    EXPECT_EQ(load("temperature-step-hold").environment.temperature.atSeconds(43000), 30.0);
    const Scenario replay = load("replay");
    EXPECT_GT(replay.receiver.replayLines.size(), 1000u);
    // Just the file name is compared, because the folder in front of it depends on where the
    // sources lie.
    EXPECT_EQ(std::filesystem::path(replay.replayPath).filename(), "replay.nmea");
}

// The leap-day run: RMC sentences dated 28 February 2024, the time counting
// on from 14:59:00 with the seconds of the run.
TEST(ShippedScenarios, LeapDayRmcDateAndTime) {
    const LoadResult r = loadScenario(scenarioPath("leap-day"));
    ASSERT_TRUE(r.ok) << r.error;
    const Scenario& s = r.scenario;
    // Uses the scenario's own start, timeline and receiver random stream, so the test sees the
    // effect of the file's values and not of defaults.
    GnssReceiver rx(s.receiver, s.start, s.rng(streams::kReceiver), s.timeline);
    worldtest::Collector c;
    rx.advanceTo(120 * kPsPerSecond, c);
    size_t withTime = 0;
    for (const auto& l : c.lines()) {
        if (worldtest::typeOf(l.text) != "RMC") continue;
        const auto f = nmeaFields(nmeaBody(l.text));
        // Must stop the test on failure, since fields 1 and 9 are read below.
        ASSERT_GE(f.size(), 10u);
        if (f[1].empty()) {
            // Before the first fix.
            EXPECT_LT(sim::toSeconds(l.start), s.receiver.ttff + 1.0);
            continue;
        }
        const int64_t k = l.start / kPsPerSecond;  // the second whose edge it follows
        // Start time in seconds of the day plus the second of the run: for k = 65 this is 53940 +
        // 65 = 54005, printed as 150005.00. The run of 120 s stays far from midnight, so neither
        // the hour nor the date needs to wrap.
        const int64_t secs = 14 * 3600 + 59 * 60 + k;
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02lld%02lld%02lld.00", static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
        EXPECT_EQ(f[1], expected);
        EXPECT_EQ(f[9], "280224");
        ++withTime;
    }
    // Without a lower limit the test would pass if no sentence had carried a time.
    EXPECT_GT(withTime, 80u);
}

TEST(ShippedScenarios, ReplaySendsTheRecordedLog) {
    const LoadResult r = loadScenario(scenarioPath("replay"));
    ASSERT_TRUE(r.ok) << r.error;
    const Scenario& s = r.scenario;
    GnssReceiver rx(s.receiver, s.start, s.rng(streams::kReceiver), s.timeline);
    worldtest::Collector c;
    rx.advanceTo(s.durationPs(), c);
    const auto lines = c.lines();
    ASSERT_GT(lines.size(), 1000u);
    // The lines received have to match the log from its first line; the run may end before the log
    // does. Equal indexes also need a log without empty lines in this part, because the receiver
    // skips those.
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].text, s.receiver.replayLines[i]);
    // The log's RMC times agree with the edges: the time of second k.
    for (const auto& l : lines) {
        if (worldtest::typeOf(l.text) != "RMC") continue;
        const auto f = nmeaFields(nmeaBody(l.text));
        if (f[1].empty()) continue;
        // Ties the log to the scenario's start: the RMC sent in second k must carry the UTC time
        // of that second. Changing the start time or the log alone breaks this.
        EXPECT_EQ(f[1], nmeaTime(rx.utcOfSecond(l.start / kPsPerSecond), 2)) << l.text;
    }
    EXPECT_GT(c.rises.size(), 90u);
}

// ------------------------------------------------------------------ errors

struct BadCase {
    const char* text;
    std::vector<std::string> mustContain;
};

TEST(ScenarioErrors, NameFileLineKeyAndExpectation) {
    const BadCase cases[] = {
        {"[oscillator]\nofset = 1e-8\n", {"bad.toml:2:", "unknown key 'oscillator.ofset'", "did you mean 'oscillator.offset'"}},
        {"[oscilator]\n", {"bad.toml:1:", "unknown key 'oscilator'"}},
        {"[scenario]\nname = \"x\"\n\n[oscillator]\ntempco = \"big\"\n", {"bad.toml:5:", "oscillator.tempco", "expected a number, got a string"}},
        {"[oscillator]\ntempco = 5\n", {"bad.toml:2:", "oscillator.tempco", "out of range", "-1e-06 to 1e-06"}},
        {"[receiver]\nbaud = 9600.5\n", {"bad.toml:2:", "receiver.baud", "expected an integer"}},
        {"[receiver]\nwarm_start = true\n", {"unknown key 'receiver.warm_start'"}},
        {"[oscillator]\nwarm_start = 1\n", {"oscillator.warm_start", "expected true or false, got an integer"}},
        {"[receiver]\nfamily = \"unknown\"\n", {"receiver.family", "\"casic\" or \"mediatek\""}},
        {"[receiver]\nsentences = [\"RMC\", \"XYZ\"]\n", {"receiver.sentences", "\"XYZ\""}},
        {"[receiver]\nconstellations = []\n", {"receiver.constellations", "empty"}},
        {"[receiver]\nreplay = \"no-such-log.nmea\"\n", {"bad.toml:2:", "receiver.replay", "no-such-log.nmea"}},
        {"[devices]\nlcd_address = 0x20\n", {"devices.lcd_address", "0x20", "0x27, 0x3F or \"absent\""}},
        {"[scenario]\nstart = 2024-02-28T14:59:00.5Z\n", {"scenario.start", "whole second"}},
        {"[scenario]\nstart = \"tomorrow\"\n", {"scenario.start", "date-time"}},
        {"[scenario]\nstart = 2024-02-30T00:00:00Z\n", {"bad.toml:2:", "syntax error"}},
        {"[environment]\ntemperature_profile = [\n { at = 10, value = 20 },\n { at = 5, value = 21 } ]\n", {"bad.toml:2:", "point 2", "time order"}},
        {"[environment]\nhumidity = 120\n", {"environment.humidity", "0 to 100"}},
        {"[oscillator]\nefc_volts_min = 3\nefc_volts_max = 1\n", {"efc_volts_max", "efc_volts_min"}},
        {"[[timeline]]\ntype = \"pps_outgae\"\nat = 5\n", {"bad.toml:2:", "timeline[1]", "unknown event type \"pps_outgae\""}},
        {"[[timeline]]\ntype = \"fix_loss\"\nat = 5\n", {"timeline[1]", "needs a \"duration\""}},
        {"[[timeline]]\ntype = \"power_cycle\"\nat = 5\nduration = 2\n[[timeline]]\ntype = \"satellites\"\nat = 9\ngps = 40\n",
         {"bad.toml:8:", "timeline[2]", "\"gps\"", "0 to 16"}},
        {"[[timeline]]\ntype = \"pps_outage\"\nat = 5\nduration = 3\ngps = 4\n", {"bad.toml:5:", "unknown key \"gps\""}},
        {"timeline = 3\n", {"timeline", "array of tables"}},
        {"[oscillator\n", {"bad.toml:1:", "syntax error"}},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadResult r = loadScenarioText(c.text, "bad.toml");
        // Stops the test at the first text that loads by mistake, whereas a missing fragment is
        // noted and the remaining cases still run.
        ASSERT_FALSE(r.ok);
        // Every fragment must appear, in whatever order. The whole error text is printed on
        // failure, so a changed wording is easy to see.
        for (const std::string& part : c.mustContain) EXPECT_NE(r.error.find(part), std::string::npos) << r.error;
    }
}

TEST(ScenarioErrors, EveryProblemIsReportedInLineOrder) {
    const LoadResult r = loadScenarioText("[receiver]\nttff = -1\n[oscillator]\nofset = 0\ntempco = \"x\"\n", "bad.toml");
    ASSERT_FALSE(r.ok);
    const size_t a = r.error.find("bad.toml:2:"), b = r.error.find("bad.toml:4:"), c = r.error.find("bad.toml:5:");
    // Needed before the comparisons: npos is the largest size_t, so a missing last message would
    // otherwise pass as coming after the others.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST(ScenarioErrors, MissingFile) {
    const LoadResult r = loadScenario("/nonexistent/x.toml");
    EXPECT_FALSE(r.ok);
    // The error has to name the path, as there is no line or key to point to.
    EXPECT_NE(r.error.find("/nonexistent/x.toml"), std::string::npos);
}

// ------------------------------------------------------------------ values

TEST(ScenarioValues, PresetFirstThenExplicitKeysWhateverTheirOrder) {
    // The explicit key comes before the preset in the file and still wins.
    const LoadResult r = loadScenarioText(
        "[oscillator]\nflicker_fm = 1e-23\npreset = \"cheap\"\n", "p.toml");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.scenario.oscillatorPreset, OscillatorPreset::Cheap);
    EXPECT_EQ(r.scenario.oscillator.flickerFm, 1e-23);
    // The text does not set this value, so it shows that the preset was applied. The line above
    // shows that it did not overwrite the explicit key.
    EXPECT_EQ(r.scenario.oscillator.whiteFm, 2e-22);
}

TEST(ScenarioValues, DatesOffsetsAndEvents) {
    const LoadResult r = loadScenarioText(R"(
[scenario]
start = 2024-02-29T08:30:00+09:00
[devices]
lcd_address = 0x3F
[receiver]
sentences = ["RMC", "GGA"]
constellations = ["GPS"]
[[timeline]]
type = "corruption"
at = 10
duration = 5
garbage_rate = 0.5
[[timeline]]
type = "sensor_vanish"
at = 100
)",
                                          "v.toml");
    ASSERT_TRUE(r.ok) << r.error;
    const Scenario& s = r.scenario;
    // 08:30 at nine hours ahead of UTC is 23:30 on the day before, so the conversion also steps
    // back from 29 to 28 February.
    EXPECT_EQ(s.start, (UtcDateTime{2024, 2, 28, 23, 30, 0}));
    EXPECT_EQ(s.devices.lcdAddress, 0x3F);
    // The list replaces the default rates: the two types named get 1 and the rest 0, whatever
    // order they are written in.
    EXPECT_EQ(s.receiver.rates, (std::array<int, kNmeaTypes>{1, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(s.receiver.constellations, (std::array<bool, kConstellations>{true, false, false}));
    ASSERT_EQ(s.timeline.size(), 2u);
    EXPECT_EQ(s.timeline[0].faults.garbageRate, 0.5);
    EXPECT_EQ(s.timeline[0].line, 9);
    EXPECT_EQ(s.timeline[1].kind, EventKind::SensorVanish);
    // This event type may leave out its duration, which then stays 0, unlike fix_loss, which is
    // refused without one.
    EXPECT_EQ(s.timeline[1].duration, 0.0);
}

// ------------------------------------------------------------------ overrides

TEST(ScenarioOverrides, BehaveLikeFileKeys) {
    LoadResult r = loadScenario(scenarioPath("default"));
    ASSERT_TRUE(r.ok) << r.error;
    Scenario& s = r.scenario;
    struct Ok {
        const char* assignment;
    };
    // Covers the forms a value may take on the command line: numbers, words without quotes, a
    // date, a comma list without brackets for an array, a whole timeline as inline TOML, and
    // spaces around the equals sign.
    for (const char* a : {"oscillator.offset=2e-8", "receiver.family=mediatek", "scenario.start=2024-02-28T14:59:00Z",
                          "receiver.sentences=RMC,GGA", "devices.lcd_address=absent", "devices.parts_at_edge=true",
                          "timeline=[{ type = \"pps_outage\", at = 60, duration = 30 }]", "scenario.seed = 99"}) {
        const OverrideResult o = applyOverride(s, a);
        EXPECT_TRUE(o.ok) << a << ": " << o.error;
    }
    EXPECT_EQ(s.oscillator.offset, 2e-8);
    EXPECT_EQ(s.receiver.family, ReceiverFamily::MediaTek);
    EXPECT_EQ(s.start, (UtcDateTime{2024, 2, 28, 14, 59, 0}));
    EXPECT_EQ(s.receiver.rates, (std::array<int, kNmeaTypes>{1, 0, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(s.devices.lcdAddress);
    EXPECT_TRUE(s.devices.partsAtEdge);
    EXPECT_EQ(s.timeline.size(), 1u);
    EXPECT_EQ(s.seed, 99u);

    // A preset from the command line still yields to the file's keys and to
    // earlier overrides.
    ASSERT_TRUE(applyOverride(s, "oscillator.preset=premium").ok);
    // Comes from the preset, as no earlier assignment here set it. The offset below was set by the
    // first override and must survive the preset that came later.
    EXPECT_EQ(s.oscillator.whiteFm, 2e-25);
    EXPECT_EQ(s.oscillator.offset, 2e-8);

    // Errors name the option and the key and leave the scenario alone.
    const Scenario before = s;
    const std::pair<const char*, const char*> bad[] = {
        {"oscillator.offset=abc", "expected a number, got a string"},
        {"oscillator.offset=1", "out of range"},
        {"oscilator.offset=1", "unknown key 'oscilator.offset'"},
        {"noequals", "expected key=value"},
        {"receiver.replay=/no/such.nmea", "/no/such.nmea"},
    };
    for (const auto& [a, why] : bad) {
        const OverrideResult o = applyOverride(s, a);
        ASSERT_FALSE(o.ok) << a;
        // The message repeats the assignment as it was given, after the option name, so the user
        // can find the faulty one among several.
        EXPECT_NE(o.error.find(std::string("--set ") + a), std::string::npos) << o.error;
        EXPECT_NE(o.error.find(why), std::string::npos) << o.error;
    }
    // Failed assignments must not be added to the list of overrides.
    EXPECT_EQ(s.overrides, before.overrides);
    // Two of the bad assignments aim at this field, and one of them, 1, is a proper number that is
    // merely out of range. It must not be left behind in the scenario.
    EXPECT_EQ(s.oscillator.offset, before.oscillator.offset);
}

TEST(ScenarioOverrides, ReplayFromTheCommandLine) {
    Scenario s;  // built-in defaults, no file
    const std::string log = std::string(GPSDO_SOURCE_DIR) + "/scenarios/replay.nmea";
    const OverrideResult o = applyOverride(s, "receiver.replay=" + log);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(s.replayPath, log);
    // The override reads the log at once; storing the path alone would leave the receiver with
    // nothing to send.
    EXPECT_FALSE(s.receiver.replayLines.empty());
}

// ------------------------------------------------------------------ docs

TEST(ScenarioDocs, EveryKeyIsDocumented) {
    std::ifstream in(std::string(GPSDO_SOURCE_DIR) + "/docs/scenarios.md");
    // Stops here if the document cannot be opened, since otherwise each key would be reported as
    // undocumented.
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    for (const KeyInfo& k : scenarioKeys()) {
        // The key is searched for with its backquotes, so neither a longer key that contains it
        // nor a mention in plain text counts as its documentation.
        EXPECT_NE(doc.find("`" + k.key + "`"), std::string::npos) << k.key << " is not in docs/scenarios.md";
    }
    // This list is written by hand and separate from scenarioKeys(), so a new event type is
    // checked here once it has been added.
    for (const char* type : {"pps_outage", "fix_loss", "satellites", "corruption", "reference_absent",
                             "power_cycle", "lcd_vanish", "sensor_vanish", "garbage_burst", "pps_missing",
                             "pps_extra", "core_hold"}) {
        EXPECT_NE(doc.find(std::string("`") + type + "`"), std::string::npos) << type;
    }
}

}  // namespace
