// Scenario loader: any text as a scenario file, then "--set" overrides.
//
// The input is the file's text up to a line "#@set"; each line after it is
// one override, as the program's --set option takes it.  The loader must
// never throw, must give an error text exactly when it fails, and a failed
// override must leave the scenario as it was.  A scenario that loads must
// also build its oscillator and receiver, and its effective text (what a
// run records of it) must load again and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/world/gnss_receiver.h"
#include "sim/world/oscillator.h"
#include "sim/world/scenario.h"

namespace {

using namespace sim::world;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "scenario: %s\n", what);
        std::abort();
    }
}

// What an override must not touch when it fails.
bool sameScenario(const Scenario& a, const Scenario& b) {
    return a.name == b.name && a.description == b.description && a.seed == b.seed &&
           (a.duration == b.duration || (a.duration != a.duration && b.duration != b.duration)) &&
           a.sourceText == b.sourceText && a.overrides == b.overrides && a.replayPath == b.replayPath &&
           a.timeline.size() == b.timeline.size() && a.receiver.rates == b.receiver.rates &&
           a.receiver.replayLines.size() == b.receiver.replayLines.size();
}

void buildWorld(const Scenario& s) {
    check(s.duration > 0.0 && s.durationPs() > 0, "duration not positive");
    (void)s.environment.temperature.atSeconds(0.0);
    (void)s.environment.temperature.atSeconds(s.duration);
    Oscillator osc(s.oscillator, s.environment.temperature, s.rng(streams::kOscillator), s.timeline);
    GnssReceiver rx(s.receiver, s.start, s.rng(streams::kReceiver), s.timeline);
    (void)osc;
    (void)rx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // receiver.replay reads the file it names: keep the fuzzer away from
    // device files that never end.
    for (const char* dir : {"/dev/", "/proc/", "/sys/"}) {
        if (input.find(dir) != std::string::npos) {
            return -1;  // not added to the corpus
        }
    }
    static const std::string kMark = "\n#@set\n";
    const size_t mark = input.find(kMark);
    const std::string text = input.substr(0, mark);
    std::vector<std::string> overrides;
    if (mark != std::string::npos) {
        size_t at = mark + kMark.size();
        while (at <= input.size() && overrides.size() < 8) {
            size_t nl = input.find('\n', at);
            if (nl == std::string::npos) {
                nl = input.size();
            }
            overrides.push_back(input.substr(at, nl - at));
            at = nl + 1;
        }
    }

    // Relative paths (receiver.replay) from the shipped scenarios' folder.
    LoadResult r = loadScenarioText(text, "fuzz.toml", GPSDO_SOURCE_DIR "/scenarios");
    check(r.ok == r.error.empty(), "error text does not match the result");
    if (!r.ok) {
        return 0;
    }
    buildWorld(r.scenario);
    for (const std::string& o : overrides) {
        const Scenario before = r.scenario;
        const OverrideResult o_r = applyOverride(r.scenario, o);
        check(o_r.ok == o_r.error.empty(), "override error text does not match the result");
        if (!o_r.ok) {
            check(sameScenario(before, r.scenario), "a failed override changed the scenario");
        } else {
            buildWorld(r.scenario);
        }
    }
    // The scenario as written for the record loads again and writes the
    // same text: a run given it back gets the same world.
    const std::string effective = effectiveToml(r.scenario);
    const LoadResult again = loadScenarioText(effective, "effective.toml");
    check(again.ok, "the effective scenario does not load");
    check(effectiveToml(again.scenario) == effective, "the effective scenario does not read back the same");
    return 0;
}
