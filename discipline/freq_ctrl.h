// Frequency and phase steps, DAC output and the measurement record of the
// disciplining loop.
#pragma once

#include <cstdint>

#include "discipline/pll_state.h"
#include "stm32f4xx_hal.h"

// The two I2S interfaces feeding the DACs (configured by the platform).
extern I2S_HandleTypeDef hi2s1, hi2s2;

// Counts the ticks of the completed run in ref_capture, sets countFreq and
// returns the frequency step in DAC steps; 0 when no snapshot is waiting.
int freqVcoAdjust(uint8_t mode);
// 1 when every PPS interval of the run in ref_capture lies between 0.5 s
// and 1.5 s of ticks; otherwise writes one trace line and returns 0 (a
// missing or a spurious PPS edge: the run says nothing about the
// oscillator).
int ppsIntervalsPlausible(void);
// Compares the tick totals of a run, adapts the step size and moves the
// mode one rung up or down; returns the step.
int adjustFreq2(uint64_t measured, uint64_t expected, uint8_t mode);

// Phase step from the fit of the run just completed (positive raises the
// frequency).
int adjustPhaseDiff(reg_type reg);

// The DAC step of one evaluation from the frequency step f and the phase
// step p, narrowed to 16 bits: the larger of the two in their common
// direction; 0 (no step) when they disagree in sign, or when either is 0,
// which is reported on the trace port.
int16_t combineSteps(int32_t f, int32_t p);

// Applies a step to dac32 and prepares the DAC words.  ch selects whether
// the 24-bit words follow (1..3).
void addVcoDac(uint8_t ch, int add);
// 1: coarse word A, 2: fine word B (as unsigned 16-bit); else 0.
int getCurrentVcoDac(int type);

// One measurement record on the console.
void printlog(void);
