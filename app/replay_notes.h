// What a recorded NMEA log will do to a run, told before it starts: a log of
// another day than the scenario's start, one that runs out before the end,
// one whose lines mostly fail their checksum.
#pragma once

#include <string>
#include <vector>

#include "sim/world/civil_time.h"

namespace app {

struct ReplayPlan {
    sim::world::UtcDateTime start;  // the scenario's
    double runSeconds = 0.0;
    double bootDelay = 0.0;  // receiver: power-on to the first sentence
    bool loop = false;       // the log starts again at its end
};

// One note per finding, for the summary; none for a log that fits the run.
std::vector<std::string> replayNotes(const std::vector<std::string>& lines, const std::string& path,
                                     const ReplayPlan& plan);

}  // namespace app
