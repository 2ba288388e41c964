// The table of chip/golden on the host: one line per result on standard
// output, for comparison with what the chip build prints.
#include <cstdio>

#include "core_cm4.h"
#include "golden_table.h"

// The regression writes its progress to the trace port: not part of the
// table (the emulated core has no trace unit), so it goes nowhere here.
ITM_Type hostItm{};
void hostItmWrite(uint32_t, uint8_t) {}

int main() {
    goldenTable([](const char* text) { std::printf("golden: %s\n", text); });
    return 0;
}
