// Time in the simulated world.
#pragma once

#include <cstdint>

namespace sim {

// True (GPS) time in picoseconds since the start of the simulation.  An
// integer count, so nothing drifts over months of simulated time; int64
// covers +-106 days.
using TruePs = int64_t;
constexpr TruePs kPsPerSecond = 1'000'000'000'000LL;
constexpr TruePs kPsPerMs = 1'000'000'000LL;
constexpr TruePs kPsPerUs = 1'000'000LL;
constexpr TruePs kPsPerNs = 1'000LL;

constexpr TruePs seconds(double s) { return static_cast<TruePs>(s * 1e12); }
constexpr double toSeconds(TruePs t) { return static_cast<double>(t) * 1e-12; }

// Something that knows what time it is in the world (the event loop, or a
// test's fake).
class Clock {
public:
    virtual TruePs now() const = 0;
    // The time within a few picoseconds, where working out the exact
    // instant costs more than it is worth (timestamps of bus edges, which
    // come tens of nanoseconds apart at the least).  Deterministic all the
    // same, and never before the last exact now().
    virtual TruePs roughNow() const { return now(); }

protected:
    ~Clock() = default;
};

}  // namespace sim
