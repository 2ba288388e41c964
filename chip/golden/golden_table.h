// One table of inputs for the firmware's formatting and the loop's
// computations: formatted output, float to text, the saturating
// conversions, regression, the significance test, filter, and the C
// library's formatting of the console line.  The host build and the chip
// build each run it; their lines must be the same bytes.  Floating-point
// results are written as their bit patterns.
#pragma once

// Calls `line` once per result line (no line end in the text).
void goldenTable(void (*line)(const char* text));
