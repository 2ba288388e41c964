/*
 * Gathers the timing rules measured on the rig's buses and parts into tables and writes them as a
 * Markdown section. collectBusTiming reads the counters as they stand when it is called, so it
 * belongs after the run. writeBusTiming then works from the collected tables alone, and
 * formatInterval gives its limits and smallest values a fitting unit.
 */
#include "report/bus_timing.h"

#include <cmath>
#include <cstdio>

#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim/devices/i2c_bus.h"
#include "sim/rig/world_rig.h"

namespace app::report {

namespace {

TimingRow row(const sim::TimingRule& r) {
    TimingRow out;
    out.rule = r.name;
    out.limit = sim::toSeconds(r.limit);
    // A rule that was never exercised keeps smallest empty, which the report shows as a dash
    // instead of a misleading 0.
    if (r.measured()) out.smallest = sim::toSeconds(r.smallest);
    out.violations = r.violations;
    return out;
}

template <class Rules>
TimingTable table(std::string name, std::string part, const Rules& rules) {
    TimingTable t{std::move(name), std::move(part), {}};
    for (const sim::TimingRule& r : rules) t.rows.push_back(row(r));
    return t;
}

}  // namespace

// The total over all tables; 0 also when no table was collected.
uint64_t BusTiming::violations() const {
    uint64_t n = 0;
    for (const TimingTable& t : tables) {
        for (const TimingRow& r : t.rows) n += r.violations;
    }
    return n;
}

BusTiming collectBusTiming(sim::rig::WorldRig& rig) {
    BusTiming out;
    out.partsAtEdge = rig.scenario().devices.partsAtEdge;
    // The rig returns null for a part the scenario leaves out, and its table is then skipped.
    if (const sim::I2cBus* bus = rig.lcdBus()) {
        out.tables.push_back(table("LCD bus", "port expander, standard mode", bus->timing()));
    }
    if (const sim::LcdModule* lcd = rig.lcd()) {
        out.tables.push_back(table("LCD controller", "behind the expander, 2.7-4.5 V figures", lcd->controller().timing()));
    }
    // The sensor bus is reported only together with a sensor, because the limits in its table are
    // described as the sensor's own.
    if (const sim::I2cBus* bus = rig.sensorBus(); bus != nullptr && rig.sensor() != nullptr) {
        out.tables.push_back(table("sensor bus", "sensor, fast mode with its own data set-up and hold", bus->timing()));
        out.tables.push_back(table("sensor", "start-up and conversions", rig.sensor()->timing()));
    }
    return out;
}

std::string formatInterval(double seconds) {
    const double a = std::fabs(seconds);
    char buf[32];
    if (a == 0.0) {
        // The steps sit at 0.9995, not 1, because three digits round up there: 0.9996 ms shown in
        // µs would print as "1e+03 µs", but here becomes "1 ms". 0.9994 ms still prints as "999
        // µs". The sign is ignored for the choice of unit and kept in the text.
        return "0";
    } else if (a >= 0.9995) {
        std::snprintf(buf, sizeof buf, "%.3g s", seconds);
    } else if (a >= 0.9995e-3) {
        std::snprintf(buf, sizeof buf, "%.3g ms", seconds * 1e3);
    } else if (a >= 0.9995e-6) {
        std::snprintf(buf, sizeof buf, "%.3g µs", seconds * 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.3g ns", seconds * 1e9);
    }
    return buf;
}

void writeBusTiming(std::ostream& out, const BusTiming& timing) {
    // Without tables the section is dropped, heading included.
    if (timing.tables.empty()) return;
    out << "## Timing on the wires\n\n";
    out << "Every interval the bus rules and the parts' datasheets name, measured on the wires (and behind the "
           "port expander) over the whole run against the least value the part allows: the smallest value seen and "
           "how often the rule was broken. ";
    if (timing.partsAtEdge) {
        out << "The parts acted on a broken rule as parts at the edge of their datasheet limits would "
               "(`devices.parts_at_edge`): a START or STOP not seen, a clock or bit not latched, a strobe missed.\n\n";
    } else {
        out << "A part counts a broken rule and goes on as a typical part does.\n\n";
    }
    out << "| where | rule | limit | smallest seen | violations |\n|---|---|---:|---:|---|\n";
    for (const TimingTable& t : timing.tables) {
        for (const TimingRow& r : t.rows) {
            out << "| " << t.name << " | " << r.rule << " | " << formatInterval(r.limit) << " | "
                << (r.smallest ? formatInterval(*r.smallest) : std::string("—")) << " | ";
            // Broken rules show their count in bold so that they stand out among the "ok" cells.
            if (r.violations == 0) {
                out << "ok";
            } else {
                out << "**" << r.violations << "**";
            }
            out << " |\n";
        }
    }
    out << "\nThe limits: ";
    // Names each table's part once below the table, in the same order as the rows above.
    for (size_t i = 0; i < timing.tables.size(); ++i) {
        out << (i ? "; " : "") << timing.tables[i].name << ": " << timing.tables[i].part;
    }
    out << ". Pin writes are charged the chip's core cycles (docs/outputs.md).\n\n";
}

}  // namespace app::report
