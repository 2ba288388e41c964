// The host half of the register mechanism: names of the register blocks,
// and the one report per register of an access that no model implements.

#include <cstring>

#include "hal_host.h"
#include "runtime.h"
#include "stm32f4xx.h"

namespace hwreg {

namespace {
// Maps a register address to its named block, and uses that lookup both for bus accesses and for
// reporting registers that no model implements. BlockName objects link themselves into one list as
// they are constructed, and blockAt searches it. The list head is a constant null, set before any
// constructor runs, so blocks in different source files may register in any order. busRead and
// busWrite prefer a block's hook and otherwise touch host memory at the address itself.
BlockName* blocks = nullptr;

// Registers already reported in this power-up.
constexpr int kMaxReported = 64;
const volatile void* reported[kMaxReported];
int reportedCount = 0;

void resetReports() {
    std::memset(reported, 0, sizeof reported);
    reportedCount = 0;
}
halhost::ModelReset reportsReset{&resetReports};

// Tests and records in one step: the first call for an address stores it and returns false. Once
// all 64 slots are taken a new address is not stored, so it gets false on every call.
bool alreadyReported(const volatile void* reg) {
    for (int i = 0; i < reportedCount; ++i) {
        if (reported[i] == reg) return true;
    }
    if (reportedCount < kMaxReported) reported[reportedCount++] = reg;
    return false;
}
}  // namespace

BlockName::BlockName(const char* n, const volatile void* b, uint32_t s, const char* const* r, uint32_t c,
                     BusRead rd, BusWrite wr)
    : name(n), base(reinterpret_cast<uintptr_t>(b)), size(s), registers(r), count(c), read(rd), write(wr),
      next(blocks) {
    blocks = this;
}

namespace {
const BlockName* blockAt(uintptr_t address) {
    // Newest first: where two blocks overlap, the one constructed later answers.
    for (const BlockName* b = blocks; b != nullptr; b = b->next) {
        if (address >= b->base && address < b->base + b->size) return b;
    }
    return nullptr;
}
}  // namespace

uint32_t busRead(uintptr_t address, uint32_t bytes) {
    const BlockName* b = blockAt(address);
    if (b != nullptr && b->read != nullptr) {
        return b->read(reinterpret_cast<const volatile void*>(b->base), static_cast<uint32_t>(address - b->base));
    }
    uint32_t value = 0;
    // At most four bytes land in a zeroed word, so on a little-endian host a one-byte read comes
    // back zero-extended.
    std::memcpy(&value, reinterpret_cast<const void*>(address), bytes > 4 ? 4 : bytes);
    return value;
}

void busWrite(uintptr_t address, uint32_t value, uint32_t bytes) {
    const BlockName* b = blockAt(address);
    if (b != nullptr && b->write != nullptr) {
        b->write(reinterpret_cast<volatile void*>(b->base), static_cast<uint32_t>(address - b->base), value);
        return;
    }
    std::memcpy(reinterpret_cast<void*>(address), &value, bytes > 4 ? 4 : bytes);
}

void unmodelled(const volatile void* reg, const char* what) {
    if (alreadyReported(reg)) return;
    const auto address = reinterpret_cast<uintptr_t>(reg);
    if (const BlockName* b = blockAt(address)) {
        // Rounds down to the register's word: offset 0x0E gives word 3, named by registers[3] or
        // printed as +0x00c.
        const uint32_t word = static_cast<uint32_t>(address - b->base) / 4u;
        const char* regName = word < b->count && b->registers[word] != nullptr ? b->registers[word] : nullptr;
        if (regName != nullptr) {
            host::diagnostic("%s %s: %s", b->name, regName, what);
        } else {
            host::diagnostic("%s +0x%03x: %s", b->name, word * 4u, what);
        }
        return;
    }
    host::diagnostic("register at %p: %s", const_cast<const void*>(reg), what);
}

uint32_t absentRead(const volatile uint32_t& reg, uint32_t) {
    unmodelled(&reg, "not modelled (read gives 0)");
    return 0u;
}

void absentWrite(volatile uint32_t& reg, uint32_t) { unmodelled(&reg, "not modelled (write ignored)"); }

}  // namespace hwreg
