// The firmware on the world rig through a fault scenario, and what it
// showed: console records, trace lines, chip resets, platform diagnostics
// and the LCD at chosen instants.  Shared by the fault tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace faults {

struct TraceLine {
    double time;
    std::string text;
};

// Fields of a console record: 0 date and time, 1 temperature, 2 run length,
// 3 frequency, 4 control value, ... 10 the satellite minimum of the run.
constexpr size_t kTemperature = 1, kRunLength = 2, kControl = 4, kMinSats = 10;

struct Record {
    double time;  // when its line feed went out
    std::vector<std::string> fields;
    double number(size_t i) const { return i < fields.size() ? std::atof(fields[i].c_str()) : -1e300; }
};

struct Outcome {
    std::vector<Record> records;  // console measurement records
    std::vector<TraceLine> trace;
    std::vector<double> resets;
    std::vector<std::string> diagnostics;
    std::map<double, std::array<std::string, 4>> lcd;  // the screen at the probe times
    std::map<double, uint64_t> lcdDataStrobes;         // the LCD's data strobes by then (see LcdBackpack)

    size_t traced(const std::string& part, double from = 0, double to = 1e18) const {
        return static_cast<size_t>(std::count_if(trace.begin(), trace.end(), [&](const TraceLine& l) {
            return l.text.find(part) != std::string::npos && l.time >= from && l.time < to;
        }));
    }
    // Modes of the trace's "mode N, diff D" reports in [from, to).
    std::vector<int> modes(double from = 0, double to = 1e18) const {
        std::vector<int> m;
        for (const TraceLine& l : trace) {
            if (l.time >= from && l.time < to && l.text.rfind("mode ", 0) == 0) {
                m.push_back(std::atoi(l.text.c_str() + 5));
            }
        }
        return m;
    }
    std::vector<Record> recordsIn(double from, double to) const {
        std::vector<Record> r;
        for (const Record& x : records) {
            if (x.time >= from && x.time < to) r.push_back(x);
        }
        return r;
    }
    // Row `row`, `len` characters from column `col` (the rows' first 13
    // columns are plain ASCII on this screen).
    std::string screen(double t, int row, size_t col, size_t len) const {
        const auto it = lcd.find(t);
        if (it == lcd.end()) return "(no probe)";
        return it->second[static_cast<size_t>(row)].substr(col, len);
    }
};

// Overrides for an exact world: an exact oscillator whose control input
// moves nothing, an exact PPS, a fix from the first seconds that holds with
// three satellites (so the firmware, not the receiver, decides about too
// few of them), the local pulse starting half a second after the PPS, and
// the given timeline.  Any DAC step, fall-back or odd count in such a world
// is the loop's own doing.
std::vector<std::string> exactWorld(const std::string& timeline = "[]");

// Runs scenarios/<file> on the world rig for `seconds` (0: the scenario's
// duration) with `overrides` as --set takes them, keeping the screen at the
// instants of `lcdProbes`.  Failures to load or start are test failures.
Outcome run(const std::string& file, double seconds = 0, const std::vector<std::string>& overrides = {},
            const std::vector<double>& lcdProbes = {});

}  // namespace faults
