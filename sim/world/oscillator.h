// The 10 MHz oscillator that the firmware disciplines (an OCXO by default).
//
// Its fractional frequency error y = (f - f0) / f0 is the sum of
//   offset + retrace                      the part's own error at mid control
//   EFC(control)                          electronic frequency control
//   tempco * (T_oven - tempRef)           ambient temperature, lagged by the oven
//   agingPerDay * t / 1 day               linear ageing
//   warmupOffset * deficit                warm-up after power-on
//   white FM + flicker FM + random-walk FM   power-law noise (h0, h-1, h-2)
//
// The model is advanced in fixed steps of `updateInterval` (100 ms by
// default) of true time; the frequency is constant within a step, so the
// oscillator's phase is the exact sum of those segments and the event loop
// can integrate chip cycles the same way.  A step of 100 ms keeps the noise
// right at averaging times of 1 s and above: white FM is exact at every
// multiple of the step, the flicker generator's corners reach up to 3/step.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/rng.h"
#include "sim/time.h"
#include "sim/world/dac_decode.h"
#include "sim/world/temperature.h"
#include "sim/world/timeline.h"

namespace sim::world {

enum class OscillatorPreset { Cheap, Default, Premium };

struct OscillatorParams {
    double nominalHz = 10e6;
    double offset = 5e-8;  // fractional error at mid control, warm

    // Power-law noise in fractional-frequency terms, S_y(f) = h0 + h-1/f + h-2/f^2.
    double whiteFm = 2e-24;       // h0
    double flickerFm = 2.9e-24;   // h-1
    double randomWalkFm = 3e-29;  // h-2

    double agingPerDay = 3e-11;
    double tempco = 1e-11;  // per kelvin of ambient
    double tempRef = 20.0;  // degrees Celsius at which the temperature term is 0
    double ovenLag = 900.0; // s, first-order lag from ambient to the crystal

    // EFC: the control value (-262144 ... 262144) spans efcVoltsMin ... efcVoltsMax.
    double efcGain = 1e-7;          // per volt around the middle of the range
    double efcVoltsMin = 0.0;
    double efcVoltsMax = 4.0;
    double efcNonlinearity = 0.03;  // quadratic term: fraction of gain at the ends
    double efcTau = 0.5;            // s, first-order filter on the control voltage
    DacPath dac = DacPath::Pair16;

    // Warm-up: the oven's deficit (1 cold, 0 warm) decays with warmupTau while
    // powered and recovers towards 1 with coolingTau while unpowered.
    double warmupOffset = -1e-6;
    double warmupTau = 180.0;
    double coolingTau = 1200.0;
    bool warmStart = true;  // the oven is at temperature when the simulation starts
    double retrace = 1e-9;  // RMS of the new offset after each power-up following an off time

    double updateInterval = 0.1;  // s
};

// The presets of the noise, ageing and temperature figures (the rest keeps
// its defaults): cheap VCXO-like part, mid-grade double oven, premium.
OscillatorParams oscillatorPreset(OscillatorPreset preset);
void applyOscillatorPreset(OscillatorParams& params, OscillatorPreset preset);

class Oscillator {
public:
    // `ambient` is the temperature around the board (copied).  The
    // timeline's power cycles switch the oven off and on (at the first step
    // boundary at or after their times); other events do not concern it.
    Oscillator(const OscillatorParams& params, const Profile& ambient, Rng rng,
               const Timeline& timeline = {});

    // Runs the model's steps up to and including the step that contains t.
    // Time only moves forward.
    void advanceTo(TruePs t);

    // The present step: [segmentStart, nextUpdate).
    TruePs segmentStart() const { return segStart_; }
    TruePs nextUpdate() const { return segStart_ + stepPs_; }

    double fractionalError() const { return y_; }
    double frequencyHz() const { return params_.nominalHz * (1.0 + y_); }

    // The control value from the DAC stream being played, from time t on.
    // The EFC filter takes it at the next step.
    void setControl(TruePs t, double controlValue);
    // Same, from the words of a played buffer half (decoded by the
    // configured path).
    void setControlFromStream(TruePs t, const uint16_t* halfwords, size_t count);
    double control() const { return control_; }
    DacPath dacPath() const { return params_.dac; }

    // Supply to the oven and the oscillator (power cycle of the board), for
    // a caller that drives it itself.
    void setPowered(TruePs t, bool on);
    bool powered() const { return powered_; }

    // Ground truth: the oscillator's time error against true time,
    //   x(t) = integral of y from 0 to t, in seconds.
    // Exact for the piecewise-constant frequency; advances the model to t.
    // Times in the past are answered from the last kHistory steps (12.8 s
    // at the default step); older ones throw std::invalid_argument.
    long double phaseSeconds(TruePs t);
    static constexpr size_t kHistory = 128;
    // Mean fractional error over [a, b] from the phase (a < b, a within the
    // present step or later).
    double meanFractionalError(TruePs a, TruePs b);

    // What makes up y in the present step.
    struct Breakdown {
        double offset = 0.0;  // offset + retrace
        double efc = 0.0;
        double temperature = 0.0;
        double aging = 0.0;
        double warmup = 0.0;
        double noise = 0.0;
    };
    const Breakdown& breakdown() const { return parts_; }
    double efcVolts() const { return efcVolts_; }
    double ovenTemperature() const { return ovenT_; }

    // The EFC curve alone: fractional frequency change for a control value.
    double efcFraction(double controlValue) const;

private:
    void step();
    void compose();
    double voltsFor(double controlValue) const;

    OscillatorParams params_;
    Profile ambient_;
    Rng white_, flicker_, walk_, retraceRng_;
    TruePs stepPs_;
    TruePs segStart_ = 0;
    long double phaseAtSeg_ = 0.0L;
    double y_ = 0.0;

    double control_ = 0.0;
    double efcVolts_ = 0.0;
    double efcDecay_ = 0.0;   // 1 - exp(-step / efcTau)
    double ovenT_ = 0.0;
    double ovenDecay_ = 0.0;
    double deficit_ = 0.0;
    double warmDecay_ = 1.0, coolDecay_ = 1.0;
    bool powered_ = true;
    bool offSincePowerUp_ = false;
    double retraceOffset_ = 0.0;

    double whiteSigma_ = 0.0;
    double walkSigma_ = 0.0;
    double walk_y_ = 0.0;
    struct Pole {
        double a = 0.0;      // per-step decay
        double drive = 0.0;  // per-step innovation deviation
        double z = 0.0;
    };
    std::vector<Pole> poles_;
    Breakdown parts_;
    struct Past {
        TruePs start = 0;
        long double phase = 0.0L;
        double y = 0.0;
    };
    std::array<Past, kHistory> history_{};  // the steps before the present one, ring
    size_t historyCount_ = 0;
    std::vector<std::pair<TruePs, bool>> powerChanges_;  // from the timeline, in time order
    size_t powerNext_ = 0;
};

}  // namespace sim::world
