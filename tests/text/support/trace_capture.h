// Test side of the trace port: records every byte the firmware writes to
// the ITM stimulus ports, and switches the trace unit on and off.
#pragma once

#include <string>

namespace trace_capture {

// Bytes written to stimulus port 0 since the last clear().
const std::string& bytes();
void clear();
// TCR bit 0 (trace unit) and TER bit 0 (port 0).
void enable(bool unit, bool port0);

// The messages on port 0, split at the NUL that ends every call.
std::string joined();  // all messages with the NULs removed

}  // namespace trace_capture
