// GPIO ports A, B, C and H.  What a pin does follows from MODER, OTYPER,
// ODR and the alternate function at every write of one of them: an output
// drives its net through the host port (push-pull, or open drain: low or
// released), an alternate function drives it when its peripheral has an
// output there, inputs and analog pins do not drive.  IDR reads the level
// on the net, as the input data register does on the chip (a released
// open-drain output reads whatever the line carries).  Pulls (PUPDR) and
// speed (OSPEEDR) are stored only: the board's nets carry their own pulls.

#include <cstddef>
#include <cstring>

#include "hal_host.h"
#include "stm32f4xx.h"

// On a 64-byte boundary, so that a port's place in the pin tables below
// follows from its block's address alone (see cellOf and rowOf).
alignas(64) GPIO_TypeDef hostGPIO[8];

namespace halhost {
namespace {

constexpr int kPorts = 8;

struct Alternate {
    uint8_t af = 0;
    AlternateSource source = nullptr;
    void* ctx = nullptr;
};
Alternate alternates[kPorts * 16];

// How each pin is driven from its output latch, from MODER and OTYPER:
// not at all (input, analog), push-pull, open drain, or by its alternate
// function.  Kept up to date by the mode writes, so that a latch write
// (the bit-banged buses' hot path) looks at one byte.
enum PinKind : uint8_t { kUndriven = 0, kPushPull = 1, kOpenDrain = 2, kAlternate = 3 };
static_assert(static_cast<uint8_t>(simport::Drive::Input) == kUndriven &&
              static_cast<uint8_t>(simport::Drive::PushPull) == kPushPull &&
              static_cast<uint8_t>(simport::Drive::OpenDrain) == kOpenDrain);
uint8_t pinKind[kPorts * 16];

// The tables a latch write reads (driven, nets) hold a port's 16 pins in
// its cell, which is bits 3-5 of its block's address: with the blocks 40
// bytes apart from a 64-byte boundary those are 5 * port mod 8, a different
// value for each of the eight ports.  A BSRR write thus finds its pins from
// the register's address with a shift and a mask, no division by the block
// size and no load of the array's address.
static_assert(sizeof(GPIO_TypeDef) == 40, "the cells below assume 40-byte GPIO blocks");
constexpr int cellOf(int portCode) { return (5 * portCode) & 7; }
// The same from the block's address, as the port's first slot (the cell
// times 16): bits 3-5 of the address moved up by one, so the BSRR write's
// slot is a mask and one scaled add, with no sign extension (an unsigned
// index).
inline uintptr_t rowOf(const GPIO_TypeDef& p) { return (reinterpret_cast<uintptr_t>(&p) & 0x38u) << 1; }
inline int slot(int portCode, int n) { return cellOf(portCode) * 16 + n; }

// What each pin was last told to do (valid bit, level, drive): a write that
// leaves a pin as it was changes nothing on the board.  By slot().
constexpr uint8_t kDrivenValid = 0x80u;
constexpr uint8_t kDrivenHigh = 0x04u;
uint8_t driven[kPorts * 16];

// The precomputed drive state of each pin for its latch writes: the
// host's binding of the pin to its net (simport::PinNet) while the pin is a
// push-pull or open-drain output, else null.  It is set by the mode writes
// (updateKinds), which then drive the pins they changed at once, so by the
// next latch write the host has been told the pin's mode and level and
// `driven` holds them: a latch write that changes the level of a pin with
// a binding changes only its level, which is all the binding may carry.
// By slot(); never null: a pin with no binding points at kUnbound, which is
// never live, so a latch write tests one flag.
const simport::PinNet kUnbound{};
const simport::PinNet* nets[kPorts * 16];

const char* const kRegisterNames[] = {"MODER", "OTYPER", "OSPEEDR", "PUPDR", "IDR",
                                      "ODR",   "BSRR",   "LCKR",    "AFRL",  "AFRH"};
hwreg::BlockName names[] = {
    {"GPIOA", &hostGPIO[0], sizeof(GPIO_TypeDef), kRegisterNames, 10},
    {"GPIOB", &hostGPIO[1], sizeof(GPIO_TypeDef), kRegisterNames, 10},
    {"GPIOC", &hostGPIO[2], sizeof(GPIO_TypeDef), kRegisterNames, 10},
    {"GPIOH", &hostGPIO[7], sizeof(GPIO_TypeDef), kRegisterNames, 10},
};

int portIndex(const GPIO_TypeDef* p) { return static_cast<int>(p - hostGPIO); }

// An alternate function drives the pin only when its peripheral has an
// output there and has it enabled; the peripheral gives the level.  Out of
// line: the latch writes of the bit-banged pins never come here.
[[gnu::noinline]] uint8_t alternateDrive(const GPIO_TypeDef& p, PinId pin, int n, bool& level) {
    const Alternate& a = alternates[pin];
    const uint32_t af = (p.AFR[n / 8].bits >> (4 * (n % 8))) & 0xFu;
    const bool openDrain = ((p.OTYPER.bits >> n) & 1u) != 0u;
    if (a.source != nullptr && a.af == af && a.source(a.ctx, level)) return openDrain ? kOpenDrain : kPushPull;
    return kUndriven;
}

// A level change of a pin on a net the host has bound it to: what the
// host's pinDrive, its peer and the net would do, without a call across the
// seam unless the net's level changes.  The write charge is the one
// pinDrive makes, tried inline first as the busy waits do; the host's
// advanceBy, where that fails, is out of line, so the hot path keeps
// nothing across a call and ends in the net's call, if any.
//
// After a charge that passed inline (`stamped`) time moves on lazily and
// nothing on the host has run since the host last let it (the QuietAdvance's
// limit is non-zero only then), so the owner's clock would answer its rough
// look from the host's RoughClock as it stands: the chip works that out
// itself, from loads that do not wait on one another, and hands it over
// with the change.  Past the rough look's last cycle the owner looks itself.
template <bool stamped>
inline void tellNet(const simport::PinNet& net, bool level) {
    if constexpr (stamped) {
        const simport::Cycles cycle = net.quiet->cycle;
        if (cycle <= net.rough->maxCycle) {
            const simport::TruePs t = simport::roughAt(*net.rough, cycle);
            (level ? net.riseAt : net.fallAt)(net.ctx, net.driver, t);
            return;
        }
    }
    (level ? net.rise : net.fall)(net.ctx, net.driver);
}

template <bool stamped>
inline void pullOrRelease(const simport::PinNet& net, bool level) {
    uint32_t& mask = *net.lowMask;
    const uint32_t was = mask;
    if (level) {
        // Released: the line rises if this pin was the last to pull it.
        mask = was & ~net.bit;
        if (mask == 0 && was != 0) tellNet<stamped>(net, true);
    } else {
        // Pulled: the line falls if nobody pulled it before.
        mask = was | net.bit;
        if (was == 0) tellNet<stamped>(net, false);
    }
}

[[gnu::noinline]] void chargeByHost(const simport::PinNet& net, bool level) {
    port().advanceBy(net.writeCycles);
    pullOrRelease<false>(net, level);
}

inline void driveNet(const simport::PinNet& net, bool level) {
    if (*net.charging) {
        if (!simport::advanceQuietly(*net.quiet, net.writeCycles)) {
            chargeByHost(net, level);
            return;
        }
        pullOrRelease<true>(net, level);
        return;
    }
    pullOrRelease<false>(net, level);
}

void drivePin(const GPIO_TypeDef& p, int portCode, int n) {
    const PinId pin = static_cast<PinId>(portCode * 16 + n);
    bool level = ((p.ODR.bits >> n) & 1u) != 0;
    uint8_t drive = pinKind[pin];
    if (drive == kAlternate) [[unlikely]] drive = alternateDrive(p, pin, n, level);
    const uint8_t state = static_cast<uint8_t>(kDrivenValid | (level ? kDrivenHigh : 0u) | drive);
    const int at = slot(portCode, n);
    const uint8_t was = driven[at];
    if (was == state) return;
    driven[at] = state;
    // Only the level of a push-pull or open-drain pin changed (the host has
    // its mode already: checked here, as this is also the mode writes' way)
    // and the host lets the net be driven directly.
    const simport::PinNet* net = nets[at];
    if (net->live && was == (state ^ kDrivenHigh)) {
        driveNet(*net, level);
        return;
    }
    port().pinDrive(pin, static_cast<simport::Drive>(drive), level);
}

// A latch write that changed one pin (the bit-banged buses' hot path): a
// pin with a live binding goes straight to its net.  By the invariant of
// `nets`, its mode is what the host has and only the level changed, the
// level being the new latch bit.
inline bool latchOnNet(const GPIO_TypeDef& p, uint32_t pins, uint32_t after) {
    const uintptr_t at = rowOf(p) + static_cast<uintptr_t>(__builtin_ctzll(pins));
    const simport::PinNet* net = nets[at];
    if (!net->live) return false;
    driven[at] ^= kDrivenHigh;
    driveNet(*net, (after & pins) != 0u);
    return true;
}

// The kind of each of `pins` from MODER and OTYPER.
void updateKinds(const GPIO_TypeDef& p, int portCode, uint32_t pins) {
    for (uint32_t m = pins & 0xFFFFu; m != 0; m &= m - 1) {
        const int n = __builtin_ctz(m);
        const uint32_t mode = (p.MODER.bits >> (2 * n)) & 3u;
        const bool openDrain = ((p.OTYPER.bits >> n) & 1u) != 0u;
        uint8_t kind = kUndriven;
        if (mode == 1u) kind = openDrain ? kOpenDrain : kPushPull;
        if (mode == 2u) kind = kAlternate;
        const int pin = portCode * 16 + n;
        pinKind[pin] = kind;
        const bool output = kind == kPushPull || kind == kOpenDrain;
        nets[slot(portCode, n)] = output ? port().pinNet(static_cast<PinId>(pin)) : &kUnbound;
    }
}

[[gnu::noinline]] void drivePins(const GPIO_TypeDef& p, uint32_t pins) {
    const int code = portIndex(&p);
    for (uint32_t m = pins & 0xFFFFu; m != 0; m &= m - 1) drivePin(p, code, __builtin_ctz(m));
}

// After a latch write: drives the pins whose latch bit changed.
inline void latchChanged(const GPIO_TypeDef& p, uint32_t before, uint32_t after) {
    const uint32_t pins = (before ^ after) & 0xFFFFu;
    if ((pins & (pins - 1u)) == 0u && latchOnNet(p, pins, after)) return;
    drivePins(p, pins);
}

// Pins whose field of `width` bits differs between two register values.
uint32_t changedPins(uint32_t before, uint32_t after, int width) {
    uint32_t diff = before ^ after;
    uint32_t pins = 0;
    for (int n = 0; diff != 0; ++n, diff >>= width) {
        if ((diff & ((1u << width) - 1u)) != 0u) pins |= 1u << n;
    }
    return pins;
}

// Which GPIO register `reg` is, and of which port.
GPIO_TypeDef& portOf(const volatile uint32_t& reg, uint32_t& offset) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(&reg) - reinterpret_cast<uintptr_t>(hostGPIO);
    offset = static_cast<uint32_t>(address % sizeof(GPIO_TypeDef));
    return hostGPIO[address / sizeof(GPIO_TypeDef)];
}

void reset() {
    std::memset(static_cast<void*>(hostGPIO), 0, sizeof hostGPIO);
    // Reset values: PA13/PA14/PA15 and PB3/PB4 leave reset in their debug
    // function, PB4 (NJTRST) with a pull-up.
    hostGPIO[0].MODER.bits = 0xA8000000u;
    hostGPIO[0].OSPEEDR = 0x0C000000u;  // PA13 (SWDIO) at very high speed, as the manual gives it
    hostGPIO[0].PUPDR = 0x64000000u;
    hostGPIO[1].MODER.bits = 0x00000280u;
    hostGPIO[1].OSPEEDR = 0x000000C0u;
    hostGPIO[1].PUPDR = 0x00000100u;
    for (Alternate& a : alternates) a = Alternate{};
    std::memset(driven, 0, sizeof driven);
    std::memset(pinKind, 0, sizeof pinKind);
    for (const simport::PinNet*& net : nets) net = &kUnbound;
    updateKinds(hostGPIO[0], 0, 0xFFFFu);
    updateKinds(hostGPIO[1], 1, 0xFFFFu);
}
ModelReset gpioReset{&reset};

}  // namespace

void setAlternateOutput(PinId pin, uint8_t af, AlternateSource source, void* ctx) {
    alternates[pin] = Alternate{af, source, ctx};
    alternateOutputChanged(pin);
}

void alternateOutputChanged(PinId pin) {
    const GPIO_TypeDef& p = hostGPIO[pin / 16];
    if (((p.MODER.bits >> (2 * (pin % 16))) & 3u) == 2u) drivePin(p, pin / 16, pin % 16);
}

bool pinHasFunction(PinId pin, uint8_t af) {
    const GPIO_TypeDef& p = hostGPIO[pin / 16];
    const int n = pin % 16;
    return ((p.MODER.bits >> (2 * n)) & 3u) == 2u && ((p.AFR[n / 8].bits >> (4 * (n % 8))) & 0xFu) == af;
}

PinId pinOf(const GPIO_TypeDef* p, uint16_t mask) {
    int n = 0;
    while (n < 15 && ((mask >> n) & 1u) == 0) ++n;
    return static_cast<PinId>(portIndex(p) * 16 + n);
}

}  // namespace halhost

namespace hwreg {

using halhost::changedPins;
using halhost::drivePins;
using halhost::latchChanged;
using halhost::portOf;
using halhost::updateKinds;

// MODER, OTYPER, AFRL and AFRH: the pins whose configuration changed are
// driven anew.
void gpioModeWrite(volatile uint32_t& reg, uint32_t value) {
    uint32_t offset = 0;
    GPIO_TypeDef& p = portOf(reg, offset);
    const uint32_t before = reg;
    uint32_t pins = 0;
    switch (offset) {
        case offsetof(GPIO_TypeDef, MODER):
            reg = value;
            pins = changedPins(before, value, 2);
            break;
        case offsetof(GPIO_TypeDef, OTYPER):
            reg = value & 0xFFFFu;  // upper half reserved
            pins = before ^ reg;
            break;
        default: {  // AFRL, AFRH
            reg = value;
            const uint32_t high = offset == offsetof(GPIO_TypeDef, AFR[1]) ? 8u : 0u;
            pins = changedPins(before, value, 4) << high;
            break;
        }
    }
    if (pins == 0u) return;
    updateKinds(p, static_cast<int>(&p - hostGPIO), pins);
    drivePins(p, pins);
}

uint32_t gpioIdrRead(const volatile uint32_t& reg, uint32_t mask) {
    const GPIO_TypeDef& p = *HW_BLOCK_OF(GPIO_TypeDef, IDR, reg);
    // One pin on a live binding (a bit-banged bus reading its data line):
    // the line's level, as below, from its driver mask alone.
    if (mask != 0u && (mask & (mask - 1u)) == 0u && mask <= 0xFFFFu) {
        const simport::PinNet* net = halhost::nets[halhost::rowOf(p) + static_cast<uintptr_t>(__builtin_ctzll(mask))];
        if (net->live) return *net->lowMask == 0 ? mask : 0u;
    }
    const int code = static_cast<int>(&p - hostGPIO);
    uint32_t levels = 0;
    for (uint32_t m = mask & 0xFFFFu; m != 0; m &= m - 1) {
        const int n = __builtin_ctz(m);
        const int pin = code * 16 + n;
        // A pin driving a net reads the net's level, which is what the
        // board's pinLevel would give for it.
        const simport::PinNet* net = halhost::nets[halhost::slot(code, n)];
        const bool high = net->live ? *net->lowMask == 0
                                                      : halhost::port().pinLevel(static_cast<simport::PinId>(pin));
        if (high) levels |= 1u << n;
    }
    return levels;
}

void gpioIdrWrite(volatile uint32_t&, uint32_t) {}  // read-only

void gpioOdrWrite(volatile uint32_t& reg, uint32_t value) {
    uint32_t offset = 0;
    GPIO_TypeDef& p = portOf(reg, offset);
    const uint32_t before = reg;
    const uint32_t after = value & 0xFFFFu;
    reg = after;
    if (before != after) latchChanged(p, before, after);
}

uint32_t gpioBsrrRead(const volatile uint32_t&, uint32_t) { return 0u; }  // write-only: reads 0

// BSRR: bits 0-15 set, bits 16-31 reset their pin's output latch at once;
// where a pin has both, setting wins.
void gpioBsrrWrite(volatile uint32_t& reg, uint32_t value) {
    GPIO_TypeDef& p = *HW_BLOCK_OF(GPIO_TypeDef, BSRR, reg);
    const uint32_t before = p.ODR.bits;
    const uint32_t after = (before & ~(value >> 16)) | (value & 0xFFFFu);
    if (after == before) return;
    p.ODR.bits = after;
    latchChanged(p, before, after);
}

}  // namespace hwreg
