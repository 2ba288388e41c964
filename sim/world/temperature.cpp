/*
 * Evaluates a profile by walking its points, which must be in time order since the walk stops at
 * the first one still ahead, then adds the daily sine.
 */
#include "sim/world/temperature.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim::world {

double Profile::atSeconds(double t) const {
    double value = initial;
    double prevAt = 0.0;
    double prevValue = initial;
    for (const ProfilePoint& p : points) {
        if (t < p.at) {
            // From 20 at 0 s, a ramp to 30 at 100 s gives 22.5 at 25 s.
            if (p.shape == Shape::Ramp && p.at > prevAt) {
                const double frac = (t - prevAt) / (p.at - prevAt);
                value = prevValue + (p.value - prevValue) * std::max(0.0, frac);
            }
            break;
        }
        value = p.value;
        prevAt = p.at;
        prevValue = p.value;
    }
    if (diurnalAmplitude != 0.0 && diurnalPeriod > 0.0) {
        value += diurnalAmplitude * std::sin(2.0 * std::numbers::pi * t / diurnalPeriod);
    }
    return value;
}

}  // namespace sim::world
