// What a person at the bench could not see: per true second, the
// oscillator's true frequency error and the time error of the board's local
// 1 Hz pulse against the true UTC second.
//
// The event loop calls onSecond(k) at true time k s exactly (the oscillator's
// phase is only known from its present step on), onLocalPulse() at each
// rising edge of the local pulse, and takes the finished records with
// takeReady(now): a second's record is finished half a second after it, when
// no later edge can belong to it any more.  Memory stays flat: records wait
// only for that half second.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "sim/time.h"
#include "sim/world/oscillator.h"

namespace sim::world {

struct TruthSecond {
    int64_t second = 0;               // k: true time k s = UTC start + k s
    long double phase = 0.0L;         // oscillator time error x(k), s
    double meanFractionalError = 0.0; // (x(k) - x(k-1)) / 1 s; at k = 0 the value at 0
    double fractionalError = 0.0;     // y at k
    double control = 0.0;             // control value the EFC was given
    std::optional<double> pulseError; // local pulse edge nearest to k, minus k s, in s
};

// Signed offset of an edge from the nearest whole true second, in seconds.
double pulseTimeError(TruePs edge);

class GroundTruth {
public:
    explicit GroundTruth(Oscillator& oscillator) : osc_(oscillator) {}

    void onSecond(int64_t k);
    void onLocalPulse(TruePs edge);
    // Records of the seconds finished by `now`, oldest first.
    std::optional<TruthSecond> takeReady(TruePs now);

private:
    Oscillator& osc_;
    std::deque<TruthSecond> pending_;
    std::deque<std::pair<int64_t, double>> early_;  // edges before their second's record
    std::optional<long double> lastPhase_;
    int64_t lastSecond_ = 0;
};

}  // namespace sim::world
