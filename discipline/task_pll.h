// The disciplining task and the phase measurement of a completed run.
#pragma once

#include <cstdint>

// Task entry ("pllTask"); the argument is not used.  Never returns.
void TaskPll(void const* argument);

// Phase step, in DAC steps (positive raises the frequency), for the run in
// ref_capture / gen_capture; 0 when no completed capture pair is waiting,
// or when the mode no longer runs the phase fit.
int32_t pllHandler(void);
