// The flash interface's access control: wait states, prefetch and caches.
// Stored as written (the cache reset bits read back as written; they only
// matter while the caches are off); the RCC model checks at every clock
// change that the wait states suit HCLK.  Programming (KEYR, CR, ...) is
// not modelled.

#include <cstring>

#include "hal_host.h"
#include "stm32f4xx.h"

FLASH_TypeDef hostFLASH;

namespace halhost {
namespace {
const char* const kFlashNames[] = {"ACR", "KEYR", "OPTKEYR", "SR", "CR", "OPTCR"};
hwreg::BlockName flashName{"FLASH", &hostFLASH, sizeof hostFLASH, kFlashNames, 6};

void reset() { std::memset(static_cast<void*>(&hostFLASH), 0, sizeof hostFLASH); }
ModelReset flashReset{&reset};
}  // namespace
}  // namespace halhost

namespace hwreg {
void flashAcrWrite(volatile uint32_t& reg, uint32_t value) {
    constexpr uint32_t kModelled =
        FLASH_ACR_LATENCY | FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_ICRST | FLASH_ACR_DCRST;
    checkBits(reg, value, kModelled);
    uint32_t next = value & kModelled;
    // A cache is reset only while it is off.
    if ((next & FLASH_ACR_ICEN) != 0u) next &= ~FLASH_ACR_ICRST;
    if ((next & FLASH_ACR_DCEN) != 0u) next &= ~FLASH_ACR_DCRST;
    reg = next;
}
}  // namespace hwreg
