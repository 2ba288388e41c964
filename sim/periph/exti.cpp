// SYSCFG's EXTI line selection and the EXTI controller's lines 0-15 (the
// GPIO lines).  An edge on the pin a line selects sets the line's pending
// bit when that edge is armed (RTSR, FTSR), and pends the line's interrupt
// when the line is unmasked (IMR).  PR is write-1-to-clear.  Events (EMR)
// are not modelled.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

SYSCFG_TypeDef hostSYSCFG;
EXTI_TypeDef hostEXTI;

namespace halhost {
namespace {

const char* const kSyscfgNames[] = {"MEMRMP", "PMC", "EXTICR1", "EXTICR2", "EXTICR3",
                                    "EXTICR4", nullptr, nullptr, "CMPCR"};
const char* const kExtiNames[] = {"IMR", "EMR", "RTSR", "FTSR", "SWIER", "PR"};
hwreg::BlockName syscfgName{"SYSCFG", &hostSYSCFG, sizeof hostSYSCFG, kSyscfgNames, 9};
hwreg::BlockName extiName{"EXTI", &hostEXTI, sizeof hostEXTI, kExtiNames, 6};

constexpr uint32_t kGpioLines = 0xFFFFu;

IRQn_Type lineIrq(int line) {
    if (line <= 4) return static_cast<IRQn_Type>(EXTI0_IRQn + line);
    if (line <= 9) return EXTI9_5_IRQn;
    return EXTI15_10_IRQn;
}

// Port code the line's EXTICR field selects.
uint32_t linePort(int line) { return (hostSYSCFG.EXTICR[line / 4].bits >> (4 * (line % 4))) & 0xFu; }

void pend(uint32_t lines) {
    hostEXTI.PR.bits |= lines;
    const uint32_t unmasked = lines & hostEXTI.IMR.bits;
    for (uint32_t m = unmasked; m != 0; m &= m - 1) host::core().setPending(lineIrq(__builtin_ctz(m)));
}

void edge(void*, PinId pin, bool level) {
    const int line = pin % 16;
    if (linePort(line) != static_cast<uint32_t>(pin / 16)) return;
    const uint32_t bit = 1u << line;
    const uint32_t armed = level ? hostEXTI.RTSR.bits : hostEXTI.FTSR.bits;
    if ((armed & bit) != 0u) pend(bit);
}

// The board reports a pin's changes once asked to; the listener itself
// checks the line's selection at each edge.
void listenArmedLines() {
    const uint32_t armed = (hostEXTI.RTSR.bits | hostEXTI.FTSR.bits) & kGpioLines;
    for (uint32_t m = armed; m != 0; m &= m - 1) {
        const int line = __builtin_ctz(m);
        const uint32_t port = linePort(line);
        if (port < 8) listenPin(static_cast<PinId>(port * 16 + line), &edge, nullptr);  // 8-15 reserved
    }
}

void reset() {
    std::memset(static_cast<void*>(&hostSYSCFG), 0, sizeof hostSYSCFG);
    std::memset(static_cast<void*>(&hostEXTI), 0, sizeof hostEXTI);
}
ModelReset extiReset{&reset};

}  // namespace
}  // namespace halhost

namespace hwreg {

void syscfgExticrWrite(volatile uint32_t& reg, uint32_t value) {
    reg = value & 0xFFFFu;
    halhost::listenArmedLines();
}

// IMR, RTSR, FTSR: lines 16-22 (PVD, RTC, ...) have no model.
void extiConfigWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, halhost::kGpioLines);
    reg = value & 0x7FFFFFu;
    halhost::listenArmedLines();
}

void extiEmrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, 0u);
    reg = value & 0x7FFFFFu;
}

// Writing 1 to a line's bit pends it by software, as an edge would.
void extiSwierWrite(volatile uint32_t& reg, uint32_t value) {
    const uint32_t lines = value & halhost::kGpioLines & ~reg;
    reg |= lines;
    halhost::pend(lines & hostEXTI.IMR.bits);
}

// PR: writing 1 clears a pending bit (and the software request with it);
// writing 0 changes nothing.
void extiPrWrite(volatile uint32_t& reg, uint32_t value) {
    reg &= ~value;
    hostEXTI.SWIER.bits &= ~value;
}

}  // namespace hwreg
