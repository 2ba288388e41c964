/*
 * Gives host tests a trace port in memory: bytes written to port 0 gather in one shared record
 * that tests read and clear. enable() only sets register bits; hostItmWrite does not look at them,
 * so the writer must.
 */
#include "support/trace_capture.h"

#include <cstdint>

#include "core_cm4.h"

ITM_Type hostItm;

namespace {
std::string recorded;

struct PortNumbers {
    // Runs during static initialisation, giving each port its number and starting with tracing
    // enabled.
    PortNumbers() {
        for (uint32_t i = 0; i < 32; ++i) {
            hostItm.PORT[i].u8.port = i;
        }
        hostItm.TCR = ITM_TCR_ITMENA_Msk;
        hostItm.TER = ITM_TER_PORT0;
    }
} portNumbers;
}  // namespace

void hostItmWrite(uint32_t port, uint8_t byte) {
    if (port == 0) {
        recorded.push_back(static_cast<char>(byte));
    }
}

namespace trace_capture {

const std::string& bytes() { return recorded; }

void clear() { recorded.clear(); }

void enable(bool unit, bool port0) {
    hostItm.TCR = unit ? ITM_TCR_ITMENA_Msk : 0u;
    hostItm.TER = port0 ? ITM_TER_PORT0 : 0u;
}

std::string joined() {
    std::string s;
    for (char c : recorded) {
        if (c != '\0') {
            s.push_back(c);
        }
    }
    return s;
}

}  // namespace trace_capture
