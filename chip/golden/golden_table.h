// One table of inputs for the firmware's formatting and the loop's
// computations: formatted output, float to text, the saturating
// conversions, regression, the significance test, filter, the C library's
// formatting of the console line, and the console's stream output (printf,
// putchar, puts as the firmware writes with them) as the bytes and writes
// that reach _write.  The host build and the chip build each run it; their
// lines must be the same bytes.  Floating-point results are written as
// their bit patterns.
#pragma once

// Calls `line` once per result line (no line end in the text).
void goldenTable(void (*line)(const char* text));

// Supplied by each harness, with its _write: the console bytes written
// since the last call, at most `size` of them copied to `bytes`; `writes`
// is the number of _write calls that brought them.  Returns the number of
// bytes.
int takeConsoleBytes(char* bytes, int size, int* writes);
