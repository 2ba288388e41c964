// The interrupt controller's registers, on the core model (host::Core):
// enable, pending and priority state live there, so that the core takes
// interrupts by them.  The active bits (IABR) read 0: the core model keeps
// no per-interrupt active state.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

// Turns accesses to the register block into calls on the core model. The address of the accessed
// word gives its offset in the block, and the offset selects the register group and the interrupts
// it covers. Reads are rebuilt from the core each time, and writes go to the core without being
// stored in the block's own memory.
NVIC_Type hostNVIC;

namespace halhost {
namespace {

hwreg::BlockName nvicName{"NVIC", &hostNVIC, sizeof hostNVIC, nullptr, 0};

constexpr uint32_t kIser = offsetof(NVIC_Type, ISER), kIcer = offsetof(NVIC_Type, ICER);
constexpr uint32_t kIspr = offsetof(NVIC_Type, ISPR), kIcpr = offsetof(NVIC_Type, ICPR);
constexpr uint32_t kIabr = offsetof(NVIC_Type, IABR), kIpr = offsetof(NVIC_Type, IPR);
constexpr uint32_t kStir = offsetof(NVIC_Type, STIR);

uint32_t offsetOf(const volatile uint32_t& reg) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&reg) - reinterpret_cast<uintptr_t>(&hostNVIC));
}

// Interrupts of a 32-bit word of the bit registers that this chip has.
uint32_t implemented(uint32_t word) {
    const int first = static_cast<int>(word * 32);
    if (first >= kDeviceIrqCount) return 0;
    const int count = kDeviceIrqCount - first;
    // A full word is handled apart because shifting a 32-bit value by 32 is undefined. With 40
    // interrupts, word 1 would leave a count of 8 and give 0xFF.
    return count >= 32 ? ~0u : (1u << count) - 1u;
}

void reset() { std::memset(static_cast<void*>(&hostNVIC), 0, sizeof hostNVIC); }
ModelReset nvicReset{&reset};

}  // namespace
}  // namespace halhost

namespace hwreg {

using halhost::implemented;
using halhost::kIabr;
using halhost::kIcer;
using halhost::kIcpr;
using halhost::kIpr;
using halhost::kIser;
using halhost::kIspr;
using halhost::kStir;

uint32_t nvicRead(const volatile uint32_t& reg, uint32_t mask) {
    const uint32_t offset = halhost::offsetOf(reg);
    const host::Core& core = host::core();
    uint32_t value = 0;
    // Priorities take one byte per interrupt, so the byte offset into IPR is the first interrupt
    // number: IPR + 8 covers interrupts 8 to 11.
    if (offset >= kIpr && offset < kIpr + 60 * 4) {
        const int first = static_cast<int>((offset - kIpr));  // four IRQs a word
        for (int i = 0; i < 4; ++i) {
            if (first + i < kDeviceIrqCount) value |= (core.priority(first + i) << 4) << (8 * i);
        }
        return value & mask;
    }
    if (offset >= kIabr) return 0;  // active bits, STIR (write-only)
    // The bit register groups start 0x80 bytes apart, so the remainder is the offset within a
    // group: 0x104 gives word 1, interrupts 32 to 63.
    const uint32_t word = (offset % 0x80u) / 4u;
    const bool pendingRegs = offset >= kIspr;
    for (uint32_t bits = implemented(word) & mask; bits != 0; bits &= bits - 1) {
        const int irq = static_cast<int>(word * 32 + __builtin_ctz(bits));
        // The set and clear registers of a pair read back the same state.
        if (pendingRegs ? core.pending(irq) : core.enabled(irq)) value |= 1u << (irq % 32);
    }
    return value;
}

void nvicWrite(volatile uint32_t& reg, uint32_t value) {
    const uint32_t offset = halhost::offsetOf(reg);
    host::Core& core = host::core();
    // STIR lies above IABR, so it must be decoded before the read-only return below.
    if (offset == kStir) {
        if ((value & 0x1FFu) < static_cast<uint32_t>(kDeviceIrqCount)) core.setPending(static_cast<int>(value & 0x1FFu));
        return;
    }
    if (offset >= kIpr && offset < kIpr + 60 * 4) {
        const int first = static_cast<int>(offset - kIpr);
        for (int i = 0; i < 4; ++i) {
            // Only the upper four bits of each byte count: 0x5F sets priority 5.
            if (first + i < kDeviceIrqCount) core.setPriority(first + i, ((value >> (8 * i)) & 0xFFu) >> 4);
        }
        return;
    }
    if (offset >= kIabr) return;  // read-only
    const uint32_t word = (offset % 0x80u) / 4u;
    // Only one bits act; a zero leaves its interrupt as it was.
    for (uint32_t bits = value & implemented(word); bits != 0; bits &= bits - 1) {
        const int irq = static_cast<int>(word * 32 + __builtin_ctz(bits));
        // Tested from the highest group down, so each lower bound alone identifies the group.
        if (offset >= kIcpr) {
            core.clearPending(irq);
        } else if (offset >= kIspr) {
            core.setPending(irq);
        } else if (offset >= kIcer) {
            core.enable(irq, false);
        } else {
            core.enable(irq, true);
        }
    }
}

}  // namespace hwreg
