// Instrumentation trace unit: stimulus port 0 feeds the board's trace sink.
// The probe (the simulator) enables the unit and port 0 at every reset.

#include "hal_host.h"

ITM_Type hostItm;

namespace halhost {
namespace {
void reset() {
    for (uint32_t i = 0; i < 32; ++i) {
        hostItm.PORT[i].u8.port = i;
    }
    hostItm.TER = 1u;
    hostItm.TPR = 0u;
    hostItm.TCR = ITM_TCR_ITMENA_Msk;
}
ModelReset itmReset{&reset};
}  // namespace
}  // namespace halhost

void hostItmWrite(uint32_t port, uint8_t byte) {
    if (port == 0 && (hostItm.TCR & ITM_TCR_ITMENA_Msk) != 0u && (hostItm.TER & 1u) != 0u) {
        halhost::port().traceByte(byte);
    }
}
