// The power controller's regulator scale (PWR_CR VOS): stored; the models
// run at any scale.  Reset value scale 2 (VOS = 10).

#include <cstring>

#include "hal_host.h"
#include "stm32f4xx.h"

PWR_TypeDef hostPWR;

namespace halhost {
namespace {
const char* const kPwrNames[] = {"CR", "CSR"};
hwreg::BlockName pwrName{"PWR", &hostPWR, sizeof hostPWR, kPwrNames, 2};

void reset() {
    std::memset(static_cast<void*>(&hostPWR), 0, sizeof hostPWR);
    hostPWR.CR.bits = 0x00008000u;
}
ModelReset pwrReset{&reset};
}  // namespace
}  // namespace halhost

namespace hwreg {
void pwrCrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, PWR_CR_VOS);
    reg = value & PWR_CR_VOS;
}
}  // namespace hwreg
