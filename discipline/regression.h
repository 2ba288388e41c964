// Least-squares straight line through a run's phase samples.
#pragma once

#include <cstdint>

#include "discipline/pll_state.h"

// Fits y[i] against i = 0..n-1 in single precision; n >= 1.  Writes the
// progress to the trace port.
reg_type regression(const float* samples, uint16_t n);
