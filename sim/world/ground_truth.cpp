/*
 * Pairs two streams that arrive in either order: a record per true second sampled from the
 * oscillator, and the local pulse edges. An edge is matched to its nearest second, and waits in a
 * side queue if that second's record does not exist yet.
 */
#include "sim/world/ground_truth.h"

namespace sim::world {

namespace {

int64_t nearestSecond(TruePs t) {
    const TruePs half = kPsPerSecond / 2;
    // Division truncates toward zero, so negatives are mirrored; the -1 makes ties go to the later
    // second on both sides: -0.5 s gives 0, +0.5 s gives 1.
    return t >= 0 ? (t + half) / kPsPerSecond : -((-t + half - 1) / kPsPerSecond);
}

}  // namespace

double pulseTimeError(TruePs edge) { return toSeconds(edge - nearestSecond(edge) * kPsPerSecond); }

void GroundTruth::onSecond(int64_t k) {
    TruthSecond r;
    r.second = k;
    r.phase = osc_.phaseSeconds(k * kPsPerSecond);
    r.fractionalError = osc_.fractionalError();
    r.control = osc_.control();
    if (lastPhase_ && k > lastSecond_) {
        r.meanFractionalError = static_cast<double>((r.phase - *lastPhase_) / (k - lastSecond_));
    } else {
        r.meanFractionalError = r.fractionalError;
    }
    lastPhase_ = r.phase;
    lastSecond_ = k;
    // An edge a little before the second arrives before its record.
    while (!early_.empty() && early_.front().first <= k) {
        if (early_.front().first == k) r.pulseError = early_.front().second;
        early_.pop_front();
    }
    pending_.push_back(r);
}

void GroundTruth::onLocalPulse(TruePs edge) {
    const int64_t k = nearestSecond(edge);
    const double err = pulseTimeError(edge);
    for (TruthSecond& r : pending_) {
        if (r.second == k) {
            r.pulseError = err;
            return;
        }
    }
    // With no pending record, only a future second's edge is kept; an edge for a second already
    // taken is dropped.
    if (!lastPhase_ || k > lastSecond_) early_.emplace_back(k, err);
}

std::optional<TruthSecond> GroundTruth::takeReady(TruePs now) {
    if (pending_.empty()) return std::nullopt;
    if (now < pending_.front().second * kPsPerSecond + kPsPerSecond / 2) return std::nullopt;
    TruthSecond r = pending_.front();
    pending_.pop_front();
    return r;
}

}  // namespace sim::world
