// The system control block's registers with an effect, on the core model
// (host::Core):
//
// - ICSR: a 1 written to PENDSVSET, PENDSTSET or NMIPENDSET pends PendSV,
//   SysTick or the NMI; a 1 to PENDSVCLR or PENDSTCLR clears that pending
//   state (a clear is applied before a set written with it).  Those bits
//   read the pending state; the other fields (VECTACTIVE, VECTPENDING,
//   ISRPENDING, RETTOBASE) read 0.
// - AIRCR: a write counts only with VECTKEY (0x05FA) in its top half;
//   without it the write is ignored.  PRIGROUP is kept, the top half reads
//   VECTKEYSTAT (0xFA05), and SYSRESETREQ asks the board for a system
//   reset, after which the core runs nothing more.
//
// Everything else in the block is plain storage.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

SCB_Type hostScb{};

namespace halhost {
namespace {

constexpr uint32_t kVectKeyStat = 0xFA05u << 16;
constexpr uint32_t kIcsrWritable = SCB_ICSR_NMIPENDSET | SCB_ICSR_PENDSVSET | SCB_ICSR_PENDSVCLR |
                                   SCB_ICSR_PENDSTSET | SCB_ICSR_PENDSTCLR;

void reset() {
    std::memset(static_cast<void*>(&hostScb), 0, sizeof hostScb);
    hostScb.AIRCR.bits = kVectKeyStat;
    hostScb.CCR = 0x00000200u;  // STKALIGN
}
ModelReset scbReset{&reset};

void writeIcsr(uint32_t value) {
    hwreg::checkBits(hostScb.ICSR.bits, value, kIcsrWritable);
    host::Core& c = host::core();
    if ((value & SCB_ICSR_PENDSVCLR) != 0) c.clearPending(PendSV_IRQn);
    if ((value & SCB_ICSR_PENDSTCLR) != 0) c.clearPending(SysTick_IRQn);
    if ((value & SCB_ICSR_NMIPENDSET) != 0) c.setPending(NonMaskableInt_IRQn);
    if ((value & SCB_ICSR_PENDSVSET) != 0) c.setPending(PendSV_IRQn);
    if ((value & SCB_ICSR_PENDSTSET) != 0) c.setPending(SysTick_IRQn);
}

void writeAircr(uint32_t value) {
    if ((value & 0xFFFF0000u) != SCB_AIRCR_VECTKEY) return;
    hwreg::checkBits(hostScb.AIRCR.bits, value, 0xFFFF0000u | SCB_AIRCR_PRIGROUP | SCB_AIRCR_SYSRESETREQ);
    hostScb.AIRCR.bits = kVectKeyStat | (value & SCB_AIRCR_PRIGROUP);
    if ((value & SCB_AIRCR_SYSRESETREQ) != 0) {
        host::Core& c = host::core();
        c.port().requestReset(simport::ResetCause::Software);
        c.halt("software reset requested");
    }
}

}  // namespace
}  // namespace halhost

namespace hwreg {

uint32_t scbRead(const volatile uint32_t& reg, uint32_t mask) {
    if (&reg != &hostScb.ICSR.bits) return reg & mask;
    const host::Core& c = host::core();
    uint32_t value = 0;
    if (c.pending(NonMaskableInt_IRQn)) value |= SCB_ICSR_NMIPENDSET;
    if (c.pending(PendSV_IRQn)) value |= SCB_ICSR_PENDSVSET;
    if (c.pending(SysTick_IRQn)) value |= SCB_ICSR_PENDSTSET;
    return value & mask;
}

void scbWrite(volatile uint32_t& reg, uint32_t value) {
    if (&reg == &hostScb.ICSR.bits) {
        halhost::writeIcsr(value);
    } else {
        halhost::writeAircr(value);
    }
}

}  // namespace hwreg
