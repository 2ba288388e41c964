// Non-negative double to fixed-width decimal text.
#pragma once

// Writes value with L + 1 significant digits, L = min(length, 20), as
// integer digits, a point and truncated fraction digits (L + 2 characters
// for 0 <= value < 1e10 with 0 <= L - digits + 1 <= 10).  The destination
// needs L + 3 bytes and at most 22.  Returns dst.
char* float2str(char* dst, unsigned int length, double value);
