// The environment around the board over true time: ambient temperature,
// pressure and humidity, each a profile of steps and ramps with an optional
// daily swing.
#pragma once

#include <vector>

#include "sim/time.h"

namespace sim::world {

enum class Shape {
    Step,  // the value jumps to the point's value at the point's time
    Ramp,  // the value moves linearly from the previous point to this one
};

struct ProfilePoint {
    double at = 0.0;  // seconds since the start of the simulation
    double value = 0.0;
    Shape shape = Shape::Step;
};

// A quantity over time: `initial` from t = 0, then the points in time order,
// holding the last value after the last point; plus
// diurnalAmplitude * sin(2 pi t / diurnalPeriod) on top.
struct Profile {
    double initial = 0.0;
    std::vector<ProfilePoint> points;
    double diurnalAmplitude = 0.0;
    double diurnalPeriod = 86400.0;

    double atSeconds(double t) const;
    double at(TruePs t) const { return atSeconds(toSeconds(t)); }
};

struct Environment {
    Profile temperature{20.0, {}, 0.0, 86400.0};  // degrees Celsius
    Profile pressure{1013.25, {}, 0.0, 86400.0};  // hPa
    Profile humidity{45.0, {}, 0.0, 86400.0};     // percent relative humidity
};

}  // namespace sim::world
