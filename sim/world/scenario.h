// Scenario files: every parameter of the simulated world, the start date and
// time, the environment over time and a timeline of events, read from TOML.
//
// Loading never throws: a syntax error, an unknown key, a value of the wrong
// type or out of its range gives a result with a message that names the
// file, the line, the key and what was expected.  The keys, their units,
// defaults and ranges are listed in docs/scenarios.md (and by scenarioKeys()).
//
// The world of a scenario:
//   Oscillator osc(s.oscillator, s.environment.temperature, s.rng(streams::kOscillator), s.timeline);
//   GnssReceiver rx(s.receiver, s.start, s.rng(streams::kReceiver), s.timeline);
// Both take from the timeline the events that concern them; the others
// (reference_absent, power_cycle for the chip, lcd_vanish, sensor_vanish)
// are for the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"
#include "sim/world/civil_time.h"
#include "sim/world/gnss_receiver.h"
#include "sim/world/oscillator.h"
#include "sim/world/temperature.h"
#include "sim/world/timeline.h"

namespace sim::world {

// Parts of the board the world does not model itself; their settings live
// here so that one file describes a whole run.
struct DevicesParams {
    std::optional<uint8_t> lcdAddress = 0x27;  // 7-bit address of the LCD's port expander; none: no LCD
    bool sensorPresent = true;                 // environment sensor answers at power-up
    uint8_t sensorAddress = 0x76;              // where it answers
    double lsiHz = 32000.0;                    // watchdog's own RC clock (chip-to-chip spread)
    double hsiHz = 16e6;                       // internal RC oscillator of the chip
    bool lcdController = true;                 // false: the LCD's controller is absent or dead, its expander answers
    // When the board's supply comes up, in seconds after the start (within
    // the first second, so the fraction of a second at which the chip
    // starts relative to the PPS); none: a uniform draw from the seed.
    std::optional<double> powerUpAt;
    bool partsAtEdge = false;  // bus parts act on broken timing as at the edge of their datasheet limits
};

// Labels of the random streams: each model takes Rng(seed).fork(label).
namespace streams {
constexpr uint64_t kOscillator = 0x05C1;
constexpr uint64_t kReceiver = 0x6755;
constexpr uint64_t kSensor = 0xB3E2;
constexpr uint64_t kLcd = 0x1CD0;
constexpr uint64_t kBoard = 0xB0AD;
}  // namespace streams

struct Scenario {
    std::string name = "default";
    std::string description;
    UtcDateTime start{2024, 1, 15, 12, 0, 0};
    double duration = 3600.0;  // s, the program's default run length
    uint64_t seed = 1;

    OscillatorPreset oscillatorPreset = OscillatorPreset::Default;
    OscillatorParams oscillator;
    ReceiverParams receiver;
    std::string replayPath;  // resolved path of receiver.replay, empty if none
    Environment environment;
    DevicesParams devices;
    Timeline timeline;  // in the order of the file

    // Where the scenario came from, so that overrides can be applied to it
    // as if they were part of the file.
    std::string sourceName = "(defaults)";
    std::string sourceText;
    std::string baseDir;  // directory of relative paths in the file
    std::vector<std::string> overrides;

    TruePs durationPs() const { return seconds(duration); }
    Rng rng(uint64_t stream) const { return Rng(seed).fork(stream); }
};

struct LoadResult {
    bool ok = false;
    Scenario scenario;
    std::string error;  // one line per problem
    explicit operator bool() const { return ok; }
};

// From a file; relative paths inside it are taken from the file's directory.
LoadResult loadScenario(const std::string& path);
// From text; `name` stands for the file in messages.
LoadResult loadScenarioText(const std::string& text, const std::string& name,
                            const std::string& baseDir = "");

struct OverrideResult {
    bool ok = false;
    std::string error;
    explicit operator bool() const { return ok; }
};

// "key=value" as the program's --set option takes it: the value in TOML
// syntax (a bare word counts as a string), the key any scalar or array key
// of the file, e.g. "oscillator.preset=cheap", "receiver.sentences=['RMC']".
// The scenario is rebuilt with the override after its file's keys, so a
// preset given here still yields to the file's explicit keys.  On error the
// scenario is left as it was.  Relative paths are taken from the current
// directory.
OverrideResult applyOverride(Scenario& scenario, const std::string& assignment);

// `s` as a TOML basic string: quotes, backslashes and control characters
// escaped; text that is not UTF-8 has each byte beyond ASCII escaped as
// its Latin-1 code point.
std::string tomlString(const std::string& s);

// The scenario as TOML: every key of the table with the value in force and
// the timeline, so that loading the text gives the same world again.
// (receiver.replay is written as an absolute path.)
std::string effectiveToml(const Scenario& scenario);

// The documentation of every key.
struct KeyInfo {
    std::string key;
    std::string type;
    std::string unit;
    std::string range;
    std::string defaultValue;
    std::string meaning;
};
std::vector<KeyInfo> scenarioKeys();
// The fields an event of the timeline takes, per event type.
std::vector<KeyInfo> timelineKeys();

const char* eventKindName(EventKind kind);

// Reads a recorded NMEA log: one sentence per line, CR LF or LF endings.
bool readNmeaLog(const std::string& path, std::vector<std::string>& lines, std::string& error);

}  // namespace sim::world
