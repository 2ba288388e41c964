// Timing on the wires: what the bus and device models measured against the
// parts' datasheet minimums over a run, one table per bus and per part.
// Plain figures, so that any writer can print them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim::rig {
class WorldRig;
}

namespace app::report {

struct TimingRow {
    std::string rule;                // "start hold"
    double limit = 0.0;              // least value allowed, seconds
    std::optional<double> smallest;  // seconds; none: never measured
    uint64_t violations = 0;
};

struct TimingTable {
    std::string name;  // "LCD bus", "LCD controller", ...
    std::string part;  // what sets the limits
    std::vector<TimingRow> rows;
};

struct BusTiming {
    bool partsAtEdge = false;  // parts act on a broken rule (otherwise: count and go on)
    std::vector<TimingTable> tables;

    uint64_t violations() const;
};

// The figures of the rig's buses and parts (those it has).
BusTiming collectBusTiming(sim::rig::WorldRig& rig);

// The summary's section.  Nothing when there are no tables.
void writeBusTiming(std::ostream& out, const BusTiming& timing);

// "4.58 µs", "250 ns", "15.0 ms", "-3.20 µs".
std::string formatInterval(double seconds);

}  // namespace app::report
