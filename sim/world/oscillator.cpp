#include "sim/world/oscillator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim::world {

namespace {

// Flicker FM as a sum of first-order (Ornstein-Uhlenbeck) processes with
// corner frequencies two per decade.  Each has variance h-1 ln(r): the sum of
// their Lorentzian spectra is then h-1 / f within about 1.5 % between the
// lowest and highest corner.  The lowest corner, 1e-7 Hz, keeps the flicker
// floor flat to averaging times of about a month.
constexpr double kFlickerLowHz = 1e-7;
constexpr double kCornersPerDecade = 2.0;

// Sub-streams of the oscillator's random numbers.
enum : uint64_t { kWhite = 1, kFlicker = 2, kWalk = 3, kRetrace = 4 };

}  // namespace

OscillatorParams oscillatorPreset(OscillatorPreset preset) {
    OscillatorParams p;
    applyOscillatorPreset(p, preset);
    return p;
}

void applyOscillatorPreset(OscillatorParams& p, OscillatorPreset preset) {
    switch (preset) {
    case OscillatorPreset::Cheap:
        // A VCXO-like part without an oven: the crystal follows the ambient
        // within minutes and there is little to warm up.
        p.whiteFm = 2e-22;
        p.flickerFm = 7.2e-23;
        p.randomWalkFm = 1e-27;
        p.agingPerDay = 5e-10;
        p.tempco = 1e-9;
        p.ovenLag = 300.0;
        p.warmupOffset = -1e-7;
        p.warmupTau = 60.0;
        break;
    case OscillatorPreset::Default:
        p.whiteFm = 2e-24;
        p.flickerFm = 2.9e-24;
        p.randomWalkFm = 3e-29;
        p.agingPerDay = 3e-11;
        p.tempco = 1e-11;
        p.ovenLag = 900.0;
        p.warmupOffset = -1e-6;
        p.warmupTau = 180.0;
        break;
    case OscillatorPreset::Premium:
        p.whiteFm = 2e-25;
        p.flickerFm = 1.8e-25;
        p.randomWalkFm = 3e-30;
        p.agingPerDay = 5e-12;
        p.tempco = 2e-12;
        p.ovenLag = 900.0;
        p.warmupOffset = -1e-6;
        p.warmupTau = 180.0;
        break;
    }
}

Oscillator::Oscillator(const OscillatorParams& params, const Profile& ambient, Rng rng,
                       const Timeline& timeline)
    : params_(params),
      ambient_(ambient),
      white_(rng.fork(kWhite)),
      flicker_(rng.fork(kFlicker)),
      walk_(rng.fork(kWalk)),
      retraceRng_(rng.fork(kRetrace)) {
    if (!(params_.updateInterval > 0.0)) throw std::invalid_argument("oscillator update interval");
    stepPs_ = std::max<TruePs>(1, static_cast<TruePs>(std::llround(params_.updateInterval * 1e12)));
    const double dt = toSeconds(stepPs_);

    efcDecay_ = params_.efcTau > 0.0 ? -std::expm1(-dt / params_.efcTau) : 1.0;
    ovenDecay_ = params_.ovenLag > 0.0 ? -std::expm1(-dt / params_.ovenLag) : 1.0;
    warmDecay_ = params_.warmupTau > 0.0 ? std::exp(-dt / params_.warmupTau) : 0.0;
    coolDecay_ = params_.coolingTau > 0.0 ? std::exp(-dt / params_.coolingTau) : 0.0;

    // White FM held for one step: the mean over n steps has variance
    // sigma^2 / n, and ADEV^2(tau) = h0 / (2 tau) needs sigma^2 dt = h0 / 2.
    whiteSigma_ = std::sqrt(std::max(0.0, params_.whiteFm) / (2.0 * dt));
    // Random-walk FM: a Wiener process of diffusion D has AVAR = D tau / 3;
    // (2 pi^2 / 3) h-2 tau needs D = 2 pi^2 h-2.
    walkSigma_ = std::sqrt(2.0 * std::numbers::pi * std::numbers::pi *
                           std::max(0.0, params_.randomWalkFm) * dt);

    if (params_.flickerFm > 0.0) {
        const double ratio = std::pow(10.0, 1.0 / kCornersPerDecade);
        const double high = 0.3 / dt;
        const double variance = params_.flickerFm * std::log(ratio);
        for (double fc = kFlickerLowHz; fc <= high * 1.0001; fc *= ratio) {
            Pole p;
            p.a = std::exp(-2.0 * std::numbers::pi * fc * dt);
            p.drive = std::sqrt(variance * (1.0 - p.a * p.a));
            p.z = std::sqrt(variance) * flicker_.normal();  // start stationary
            poles_.push_back(p);
        }
    }

    for (const TimelineEvent& e : timeline) {
        if (e.kind != EventKind::PowerCycle) continue;
        powerChanges_.emplace_back(seconds(e.at), false);
        powerChanges_.emplace_back(seconds(e.end()), true);
    }
    std::stable_sort(powerChanges_.begin(), powerChanges_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    ovenT_ = ambient_.at(0);
    deficit_ = params_.warmStart ? 0.0 : 1.0;
    control_ = 0.0;
    efcVolts_ = voltsFor(control_);
    compose();
    while (powerNext_ < powerChanges_.size() && powerChanges_[powerNext_].first <= 0) {
        setPowered(0, powerChanges_[powerNext_++].second);
    }
}

double Oscillator::voltsFor(double controlValue) const {
    const double x = std::clamp(controlValue / kControlHalfSpan, -1.0, 1.0);
    return params_.efcVoltsMin + 0.5 * (x + 1.0) * (params_.efcVoltsMax - params_.efcVoltsMin);
}

double Oscillator::efcFraction(double controlValue) const {
    const double mid = 0.5 * (params_.efcVoltsMin + params_.efcVoltsMax);
    const double half = 0.5 * (params_.efcVoltsMax - params_.efcVoltsMin);
    const double d = voltsFor(controlValue) - mid;
    return params_.efcGain * d * (1.0 + (half > 0.0 ? params_.efcNonlinearity * d / half : 0.0));
}

void Oscillator::compose() {
    const double mid = 0.5 * (params_.efcVoltsMin + params_.efcVoltsMax);
    const double half = 0.5 * (params_.efcVoltsMax - params_.efcVoltsMin);
    const double d = efcVolts_ - mid;
    parts_.offset = params_.offset + retraceOffset_;
    parts_.efc = params_.efcGain * d * (1.0 + (half > 0.0 ? params_.efcNonlinearity * d / half : 0.0));
    parts_.temperature = params_.tempco * (ovenT_ - params_.tempRef);
    parts_.aging = params_.agingPerDay * toSeconds(segStart_) / 86400.0;
    parts_.warmup = params_.warmupOffset * deficit_;

    double noise = whiteSigma_ > 0.0 ? whiteSigma_ * white_.normal() : 0.0;
    for (Pole& p : poles_) {
        p.z = p.a * p.z + p.drive * flicker_.normal();
        noise += p.z;
    }
    noise += walk_y_;
    parts_.noise = noise;

    y_ = parts_.offset + parts_.efc + parts_.temperature + parts_.aging + parts_.warmup + noise;
}

void Oscillator::step() {
    history_[historyCount_ % kHistory] = Past{segStart_, phaseAtSeg_, y_};
    ++historyCount_;
    phaseAtSeg_ += static_cast<long double>(y_) * static_cast<long double>(toSeconds(stepPs_));
    segStart_ += stepPs_;

    // State moves on to the new step's start.
    efcVolts_ += (voltsFor(control_) - efcVolts_) * efcDecay_;
    ovenT_ += (ambient_.at(segStart_) - ovenT_) * ovenDecay_;
    if (powered_) {
        deficit_ *= warmDecay_;
    } else {
        deficit_ = 1.0 - (1.0 - deficit_) * coolDecay_;
    }
    if (walkSigma_ > 0.0) walk_y_ += walkSigma_ * walk_.normal();
    compose();
}

void Oscillator::advanceTo(TruePs t) {
    while (t >= segStart_ + stepPs_) {
        step();
        while (powerNext_ < powerChanges_.size() && powerChanges_[powerNext_].first <= segStart_) {
            setPowered(segStart_, powerChanges_[powerNext_++].second);
        }
    }
}

void Oscillator::setControl(TruePs t, double controlValue) {
    advanceTo(t);
    control_ = controlValue;
}

void Oscillator::setControlFromStream(TruePs t, const uint16_t* halfwords, size_t count) {
    setControl(t, controlFromStream(params_.dac, halfwords, count));
}

void Oscillator::setPowered(TruePs t, bool on) {
    advanceTo(t);
    if (on == powered_) return;
    powered_ = on;
    if (!on) {
        offSincePowerUp_ = true;
    } else if (offSincePowerUp_ && params_.retrace > 0.0) {
        // After an off time the crystal comes back to a slightly different
        // frequency (retrace), not to the one it left.
        retraceOffset_ = params_.retrace * retraceRng_.normal();
        offSincePowerUp_ = false;
    }
}

long double Oscillator::phaseSeconds(TruePs t) {
    if (t < segStart_) {
        const TruePs back = (segStart_ - t + stepPs_ - 1) / stepPs_;  // steps before the present
        if (t < 0 || static_cast<size_t>(back) > std::min(historyCount_, kHistory)) {
            throw std::invalid_argument("oscillator phase asked for a time before its history");
        }
        const Past& p = history_[(historyCount_ - static_cast<size_t>(back)) % kHistory];
        return p.phase + static_cast<long double>(p.y) * static_cast<long double>(toSeconds(t - p.start));
    }
    advanceTo(t);
    return phaseAtSeg_ + static_cast<long double>(y_) * static_cast<long double>(toSeconds(t - segStart_));
}

double Oscillator::meanFractionalError(TruePs a, TruePs b) {
    const long double xa = phaseSeconds(a);
    const long double xb = phaseSeconds(b);
    return static_cast<double>((xb - xa) / static_cast<long double>(toSeconds(b - a)));
}

}  // namespace sim::world
