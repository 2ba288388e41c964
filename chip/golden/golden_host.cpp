// The table of chip/golden on the host: one line per result on standard
// output, for comparison with what the chip build prints.
#include <cstdio>

#include "core_cm4.h"
#include "golden_table.h"

ITM_Type hostItm = [] {
    ITM_Type itm{};
    itm.TCR = ITM_TCR_ITMENA_Msk;
    itm.TER = ITM_TER_PORT0;
    return itm;
}();
char traceBytes[1000];
unsigned traceLength;
void hostItmWrite(uint32_t port, uint8_t byte) {
    if (port == 0 && traceLength < sizeof traceBytes - 1) {
        traceBytes[traceLength++] = static_cast<char>(byte);
    }
}

int main() {
    goldenTable([](const char* text) { std::printf("golden: %s\n", text); });
    return 0;
}
