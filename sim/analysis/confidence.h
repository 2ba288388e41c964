// How far a stability estimate can be trusted: the dominant power-law noise
// at each averaging time, the equivalent degrees of freedom of the
// estimator for that noise, and chi-square bounds from them.
//
// Noise types are named by alpha, the exponent of the fractional-frequency
// spectrum S_y(f) ~ f^alpha: +2 white phase, +1 flicker phase, 0 white
// frequency, -1 flicker frequency, -2 random-walk frequency (-3 and -4 only
// the Hadamard deviation sees).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "sim/analysis/adev.h"

namespace sim::analysis {

// Decimated points the lag-1 autocorrelation needs to name a noise type;
// with fewer, noiseAlpha() gives nullopt.
constexpr size_t kNoiseIdMinPoints = 30;

// Dominant noise at averaging factor m, by the lag-1 autocorrelation of the
// phase taken every m-th sample (frequency offset and drift fitted out
// first), differenced until it is no longer strongly correlated (at most
// dmax times: 2 for the Allan family, 3 for Hadamard).  NaN samples are
// missing points: a difference or a product that needs one is left out.
std::optional<int> noiseAlpha(std::span<const double> phase, size_t m, int dmax);

// The same over several phase segments, each decimated on its own.
std::optional<int> noiseAlpha(std::span<const std::vector<double>> segments, size_t m, int dmax);

// Equivalent degrees of freedom of an overlapping estimator from N phase
// points at averaging factor m, for noise alpha, by Greenhall's algorithm:
// d = 2 (OADEV, MDEV, TDEV) or 3 (OHDEV), unmodified or modified (MDEV and
// TDEV).  nullopt where the algorithm has no case (white phase noise for
// an unmodified estimator with fewer than d + 1 strides of data, an alpha
// the estimator cannot tell).
std::optional<double> greenhallEdf(int alpha, int d, size_t m, size_t n, bool modified);

// The estimator's EDF with a fall-back where Greenhall's algorithm has no
// case: for white phase noise of OADEV the classic approximation
// (N + 1)(N - 2m) / (2 (N - m)).  `terms` + termSpan - 1 counts as N, so a
// record with gaps is taken as one of the same number of complete terms.
std::optional<double> edf(Deviation kind, int alpha, size_t m, size_t terms);

struct Bounds {
    double lo = 0.0, hi = 0.0;
};

// Confidence bounds of a deviation with `edf` degrees of freedom:
// dev sqrt(edf / chi2(1 - p)) and dev sqrt(edf / chi2(p)), p = (1 - ci) / 2.
inline constexpr double kOneSigma = 0.682689492137;
Bounds chiSquareBounds(double dev, double edf, double ci = kOneSigma);

}  // namespace sim::analysis
