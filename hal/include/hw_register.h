// How the registers of a peripheral block are declared.
//
// On the chip a register is a volatile word at its address and nothing
// more: every macro below is `volatile uint32_t`.
//
// On the host the blocks belong to the peripheral models.  A register
// whose access has an effect (a BSRR write drives pins, a KR write reloads
// the watchdog, an NDTR read tells what is left at that instant, a write of
// 1 clears a pending flag) is a hwreg::Hooked word: each read or write calls
// its model's function at that moment, directly (the function is a template
// argument, so there is no table and no search).  Every other register is
// the same plain volatile word as on the chip, and an access to it costs
// nothing more than there.  A register no model implements is declared
// HW_REG_ABSENT: touching it reports once which register it was.
//
//   HW_REG(read, write)  both accesses reach the model
//   HW_REG_R(read)       reads reach the model, writes are stored
//   HW_REG_W(write)      writes reach the model, reads give what is stored
//   HW_REG_ABSENT        no model: reported once, reads 0, writes dropped
//   HW_REG_ADDRESS(write) a bus address register (a DMA stream's PAR,
//                        M0AR): on the host a write takes a whole host
//                        address, which the model keeps; a read gives the
//                        low 32 bits, as a debugger would show them
//
// A HAL loop that polls a register for a flag lets time pass between two
// reads: on the chip the loop's own instructions do.  On the host the
// register's model says how long nothing can change there, and
// HW_POLL_WAIT(reg) spins the core for that long.  It gives false where no
// time can pass (a busy wait inside an interrupt handler, which the host
// skips): the loop then ends as a timeout, where the chip would hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__arm__) && !defined(GPSDO_CHIP_REGISTERS)
#define GPSDO_CHIP_REGISTERS 1
#endif

#if defined(GPSDO_CHIP_REGISTERS)

#define HW_REG(read, write) volatile uint32_t
#define HW_REG_R(read) volatile uint32_t
#define HW_REG_W(write) volatile uint32_t
#define HW_REG_ABSENT volatile uint32_t
#define HW_REG_ADDRESS(write) volatile uint32_t
#define HW_POLL_WAIT(reg) true

#else

namespace hwreg {

// A model's read hands back the register's value under `mask`.  Code that
// tests bits (`REG & BIT`) passes the bits it tests, so a model whose value
// is costly to gather (the input levels of sixteen pins) gathers only those.
using ReadFn = uint32_t (*)(const volatile uint32_t& reg, uint32_t mask);
// A model's write decides what is stored (read-only bits, write-1-to-clear).
using WriteFn = void (*)(volatile uint32_t& reg, uint32_t value);

inline uint32_t stored(const volatile uint32_t& reg, uint32_t mask) { return reg & mask; }
inline void store(volatile uint32_t& reg, uint32_t value) { reg = value; }
uint32_t absentRead(const volatile uint32_t& reg, uint32_t mask);
void absentWrite(volatile uint32_t& reg, uint32_t value);

template <ReadFn Read, WriteFn Write>
struct Hooked {
    volatile uint32_t bits;  // the model's storage

    operator uint32_t() const { return Read(bits, ~0u); }
    template <typename Mask>
        requires std::is_integral_v<Mask>
    uint32_t operator&(Mask mask) const {
        return Read(bits, static_cast<uint32_t>(mask));
    }
    Hooked& operator=(uint32_t value) {
        Write(bits, value);
        return *this;
    }
    // A read-modify-write is a read and then a write, as on the bus.
    Hooked& operator|=(uint32_t value) { return *this = Read(bits, ~0u) | value; }
    Hooked& operator&=(uint32_t value) { return *this = Read(bits, value); }
    Hooked& operator^=(uint32_t value) { return *this = Read(bits, ~0u) ^ value; }
    // Copying a register into another is a read and a write too; copying a
    // whole block (which would bypass every model) is not possible.
    Hooked& operator=(const Hooked&) = delete;
};

// A bus address register: 32 bits of storage as on the chip; the model's
// write receives the whole host address.
using AddressWriteFn = void (*)(volatile uint32_t& reg, uintptr_t address);
template <AddressWriteFn Write>
struct AddressRegister {
    volatile uint32_t bits;
    operator uint32_t() const { return bits; }
    AddressRegister& operator=(uintptr_t address) {
        Write(bits, address);
        return *this;
    }
    AddressRegister& operator=(const AddressRegister&) = delete;
};

// Polling: a model registers, for a register of its block, how many core
// cycles may pass before that register's value can change (0: it may
// change at any time, a short spin).  pollWait spins that long and says
// whether any time passed.
using PollCycles = uint64_t (*)(const volatile void* reg);
struct PollHint {
    PollHint(const volatile void* base, uint32_t size, PollCycles cycles);
    uintptr_t base;
    uint32_t size;
    PollCycles cycles;
    PollHint* next;
};
bool pollWait(const volatile void* reg);

// Diagnostics of the register mechanism (host side, hal/host).  A block
// is named so that a report can say which peripheral and register it was:
// `registers` names the words of the block in order, nullptr for gaps.
// A block may also take accesses from other bus masters (a DMA stream):
// `read` and `write`, when given, serve them by offset as the core's
// accesses are served; without them such an access is plain storage.
struct BlockName {
    using BusRead = uint32_t (*)(const volatile void* block, uint32_t offset);
    using BusWrite = void (*)(volatile void* block, uint32_t offset, uint32_t value);
    BlockName(const char* name, const volatile void* base, uint32_t size, const char* const* registers,
              uint32_t count, BusRead read = nullptr, BusWrite write = nullptr);
    const char* name;
    uintptr_t base;
    uint32_t size;
    const char* const* registers;
    uint32_t count;
    BusRead read;
    BusWrite write;
    BlockName* next;
};
// A word read or written by a bus master other than the core at a host
// address: a register of a named block with bus accessors reaches its
// model; any other address is memory.
uint32_t busRead(uintptr_t address, uint32_t bytes);
void busWrite(uintptr_t address, uint32_t value, uint32_t bytes);
// Reports, once per register and power-up, that `what` about the register
// at `reg` is not modelled (an absent register, bits outside the model).
void unmodelled(const volatile void* reg, const char* what);
// Bits of a written value that the model does not implement: reported once.
inline void checkBits(const volatile uint32_t& reg, uint32_t value, uint32_t modelled) {
    if ((value & ~modelled) != 0u) unmodelled(&reg, "bits outside the model");
}

}  // namespace hwreg

#define HW_REG(read, write) ::hwreg::Hooked<read, write>
#define HW_REG_R(read) ::hwreg::Hooked<read, ::hwreg::store>
#define HW_REG_W(write) ::hwreg::Hooked<::hwreg::stored, write>
#define HW_REG_ABSENT ::hwreg::Hooked<::hwreg::absentRead, ::hwreg::absentWrite>
#define HW_REG_ADDRESS(write) ::hwreg::AddressRegister<write>
#define HW_POLL_WAIT(reg) ::hwreg::pollWait(&(reg))

// The block of type `Type` whose register `member` is `reg` (one
// subtraction; for the models' hooks).
#define HW_BLOCK_OF(Type, member, reg) \
    reinterpret_cast<Type*>(reinterpret_cast<uintptr_t>(&(reg)) - offsetof(Type, member))

#endif
