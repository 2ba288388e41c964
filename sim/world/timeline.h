// Things that happen to the board during a scenario, in true time.
#pragma once

#include <vector>

namespace sim::world {

// Faults on the receiver's serial line.
struct LineFaults {
    double corruptRate = 0.0;   // per byte: probability of one flipped bit
    double dropRate = 0.0;      // per byte: probability the byte is lost (its slot stays silent)
    double garbageRate = 0.0;   // per second: probability of a burst of random bytes
    int garbageMaxBytes = 40;   // a burst is 1 ... this many bytes
    double overlongRate = 0.0;  // per second: probability of an over-long text sentence
    int overlongLength = 300;   // its length in characters, "$" to LF
    double glitchRate = 0.0;    // per byte: probability of a glitch on the line after it, received as 0x00
};

enum class EventKind {
    PpsOutage,        // [at, at + duration): no PPS edges; sentences go on
    FixLoss,          // [at, at + duration): the receiver loses its fix (no PPS, status V)
    Satellites,       // at: satellites in use per constellation change
    Corruption,       // [at, at + duration): line faults replace the scenario's
    ReferenceAbsent,  // [at, at + duration): the 10 MHz reference does not reach the chip
    PowerCycle,       // at: the board loses power for `duration` seconds
    LcdVanish,        // at: the LCD module stops answering (for `duration`, 0 = for good)
    SensorVanish,     // at: the environment sensor stops answering (for `duration`, 0 = for good)
    GarbageBurst,     // at: `length` random bytes, none of them CR or LF, on the receiver's line
    PpsMissing,       // the PPS edge of the first second at or after `at` is not sent
    PpsExtra,         // at: one spurious PPS pulse on the line (the receiver's pulse width)
    CoreHold,         // [at, at + duration): the chip's core spins with interrupts masked
    WireLow,          // [at, at + duration): one wire of a two-wire bus is held low
};

// WireLow: which bus and which of its wires.
enum class BusName { Sensor, Lcd };
enum class BusWire { Sda, Scl };

struct TimelineEvent {
    EventKind kind = EventKind::PpsOutage;
    double at = 0.0;        // seconds since the start
    double duration = 0.0;  // seconds
    // Satellites: new counts in use, -1 = unchanged.
    int gps = -1, bds = -1, glonass = -1;
    // Corruption: the faults in force during the window.
    LineFaults faults;
    // GarbageBurst: bytes in the burst.
    int length = 0;
    // WireLow: the wire held low.
    BusName bus = BusName::Sensor;
    BusWire wire = BusWire::Sda;
    int line = 0;  // line in the scenario file, for messages

    double end() const { return at + duration; }
    bool covers(double t) const { return t >= at && t < at + duration; }
};

using Timeline = std::vector<TimelineEvent>;

}  // namespace sim::world
