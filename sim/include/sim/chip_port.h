// The seam between the chip image (firmware + HAL and kernel stand-ins) and
// the simulated board and world.
//
// The chip image is a shared object that is loaded afresh at every power-up
// or reset, so that every firmware global starts from its start-up value.
// Across this seam only plain values, the two interfaces below and plain
// structs of host-owned values and pointers (QuietAdvance, PinNet) travel.
// The world never keeps a pointer into the chip image: every callback the
// chip registers with the host (an event, an IRQ source) is dropped by the
// host when the chip is unloaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/time.h"

namespace simport {

using sim::TruePs;
using sim::kPsPerSecond;
using sim::kPsPerMs;
using sim::kPsPerUs;
using sim::kPsPerNs;

// Core clock cycles (HCLK) since this power-up of the chip.
using Cycles = uint64_t;
constexpr Cycles kNever = ~Cycles{0};

// A pin is port * 16 + number: PA0 = 0, PB4 = 20, PC13 = 45.
using PinId = uint8_t;
constexpr PinId pinId(char port, unsigned number) {
    return static_cast<PinId>((port - 'A') * 16 + number);
}

enum class CoreClock : uint8_t {
    Hsi,  // internal RC oscillator, nominal 16 MHz
    Pll,  // main PLL fed by the external reference: reference x 10
};

// How the chip drives one of its pins.
enum class Drive : uint8_t {
    Input,      // high impedance
    PushPull,   // drives the level either way
    OpenDrain,  // pulls low, releases when high
};

enum class ResetCause : uint8_t { PowerOn, Watchdog, Software, Host };

// Identifies an event the chip scheduled; 0 is never a valid id.
using EventId = uint64_t;
using EventFn = void (*)(void* ctx);

// The busy waits' fast path, shared by the host and the chip: while time
// moves on lazily (the core on an exact cycle, nothing due before `limit`),
// a wait of n cycles that ends at or before `limit` only moves `cycle` on.
// The host sets `limit` to 0 whenever that is not allowed (an event was
// scheduled, the core's instant was worked out, a run ends), so a wait
// then takes HostPort::advanceBy.
struct QuietAdvance {
    Cycles cycle = 0;
    Cycles limit = 0;
};

inline bool advanceQuietly(QuietAdvance& q, Cycles n) {
    const Cycles c = q.cycle + n;
    if (c > q.limit) return false;
    q.cycle = c;
    return true;
}

// The host's rough look at the time while time moves on lazily (the
// QuietAdvance's `limit` non-zero): for a lazy cycle at or below `maxCycle`,
// the instant `base` plus the cycles since the count at the last exact
// instant (`nowQ32`, in 32.32 modulo 2^64) times the picoseconds per cycle
// in 16.48.  The host keeps it (it is what its own rough look computes), so
// the chip can stamp a bus edge it makes with the value the host would have
// given it at that moment.
struct RoughClock {
    TruePs base = 0;
    uint64_t nowQ32 = 0;
    uint64_t psPerCycleQ48 = 0;
    Cycles maxCycle = 0;
};

inline TruePs roughAt(const RoughClock& r, Cycles c) {
    const uint64_t aheadQ32 = (c << 32) - r.nowQ32;
    return r.base + static_cast<TruePs>((static_cast<unsigned __int128>(aheadQ32) * r.psPerCycleQ48) >> 80);
}

// A chip pin wired to a net whose level is the wired-AND of its drivers (a
// two-wire bus line), as the host hands it to the chip's GPIO model so that
// a latch write on a bit-banged pin needs no call across the seam unless the
// line's level changes.  The host owns it (one per pin, at a fixed address
// for the life of the chip image) and decides when it may be used: `live`
// is true only while the pin is bound to such a net and nobody on the host
// side hears the pin itself (a watcher, a trace to another pin, the chip's
// own listening), and it is false before the image is loaded and after it
// is unloaded.  While it is false the chip drives the pin through
// HostPort::pinDrive as any other.
//
// The chip uses it only for a change of level of a pin it already drives
// push-pull or open drain (the host has been told that mode), and then does
// exactly what the host's pinDrive would: charges `writeCycles` while `charging` is set, which it never is for a pin
// whose writes cost nothing (advanceQuietly on `quiet`,
// else HostPort::advanceBy), sets or clears `bit` in `lowMask` (a high
// pin releases the line, a low one pulls it) and, when that changes whether
// any driver pulls, calls `rise` or `fall` (the line's new level) with `ctx`
// and `driver`: one entry per level, so the owner's edge code is reached
// with no dispatch on line or level.  While it is live, the pin's input
// reads the line as `*lowMask == 0`, as pinLevel does.  The pin's latch
// level is its bit: set while it pulls (low), clear while it releases
// (high), so the host takes its own record of the level from there when
// the binding stops being live.
struct PinNet {
    bool live = false;
    const bool* charging = nullptr;   // write charges apply (the core is running, writeCycles != 0)
    Cycles writeCycles = 0;
    QuietAdvance* quiet = nullptr;
    uint32_t* lowMask = nullptr;      // the net's drivers pulling low, one bit each
    uint32_t bit = 0;                 // this pin's driver bit
    uint8_t driver = 0;               // this pin's driver id at the net's owner
    void (*rise)(void* ctx, uint8_t driver) = nullptr;  // the line went high
    void (*fall)(void* ctx, uint8_t driver) = nullptr;  // the line went low
    void* ctx = nullptr;
    // The same entries for a change the chip stamps itself: after a write
    // charge that passed inline (time moves on lazily), with the lazy cycle
    // at or below `rough->maxCycle`, the chip calls these with
    // roughAt(*rough, cycle), which is what the owner's clock would answer
    // then (the host hands them over only when the owner's clock is the
    // one `rough` belongs to; else `rough` has maxCycle 0 and they are not
    // used).
    const RoughClock* rough = nullptr;
    void (*riseAt)(void* ctx, uint8_t driver, TruePs rough) = nullptr;
    void (*fallAt)(void* ctx, uint8_t driver, TruePs rough) = nullptr;
};

// What the chip sees of the board: clocks, pins, serial lines, the trace
// port, the DAC outputs.  Implemented by the simulator.
class HostPort {
public:
    virtual TruePs now() const = 0;
    // Core cycles elapsed at now(): whole cycles and the fraction of the
    // current one in [0, 1).
    virtual Cycles cycles() const = 0;
    virtual double cycleFraction() const = 0;

    // Chip-domain events fire at a core cycle count, true-time events at a
    // true time (used by peripherals on their own clocks, e.g. the watchdog
    // on the LSI).  Events at the same instant fire in scheduling order.
    virtual EventId atCycle(Cycles when, EventFn fn, void* ctx) = 0;
    virtual EventId atTime(TruePs when, EventFn fn, void* ctx) = 0;
    virtual void cancel(EventId id) = 0;
    // A busy wait's shortcut: moves time on by `cycles` core cycles at once
    // and returns true when nothing at all would happen meanwhile (no event
    // due); returns false, changing nothing, otherwise.
    virtual bool advanceBy(Cycles cycles) = 0;
    // The same for a caller that tries advanceQuietly first (it stays valid
    // for the life of the chip image).
    virtual QuietAdvance& quietAdvance() = 0;

    // Clock tree.
    virtual bool referencePresent() const = 0;  // HSE bypass input toggling
    // The core now runs from `source`, at `multiplier` times its frequency
    // (PLL: PLLN / PLLM / PLLP / AHB divider; HSI: 1 / AHB divider).
    virtual void selectCoreClock(CoreClock source, double multiplier) = 0;
    virtual double lsiHz() const = 0;

    // Pins.  The host resolves each net from all its drivers and pull-ups
    // and tells the chip of input level changes through ChipPort::pinChanged.
    virtual void pinDrive(PinId pin, Drive mode, bool level) = 0;
    virtual bool pinLevel(PinId pin) const = 0;
    // The chip wants ChipPort::pinChanged for this pin (an EXTI line, a
    // capture input); other pins' changes are not reported to it.
    virtual void listenPin(PinId pin) = 0;
    // The pin's net binding (never null; see PinNet for when it is live).
    virtual const PinNet* pinNet(PinId pin) = 0;

    // A byte has left a UART's transmit shift register (stop bit done).
    virtual void uartTx(uint8_t uart, uint8_t byte) = 0;
    // A byte written to ITM stimulus port 0.
    virtual void traceByte(uint8_t byte) = 0;
    // Samples an I2S stream has just started to play (one buffer half).
    virtual void i2sSamples(uint8_t i2s, const uint16_t* halfwords, size_t count) = 0;

    // The core's run has ended with nothing left to run (ChipPort::run would
    // return kNever now), and the chip asks the host to go on from there
    // without returning: when what the event loop would do next is to fire
    // a chip event, the host does what follows the run (the core's wake
    // cleared) and fires it, and returns true; the chip then does what a
    // new ChipPort::run would do, still inside the run it is in.  Returns
    // false, changing nothing, when the loop would do anything else, or when
    // the run was not one the loop called after an event; the chip then
    // ends its run as before.  Chip events so run in the context of the
    // chip's code, which saves the trips back to the host's loop.
    virtual bool fireNextChipEvent() = 0;

    // What the loop does next for a run that would end with the core's wake
    // at `wake` (a task in a busy wait), done from inside the run as
    // fireNextChipEvent does: when it is to fire a chip event on its cycle,
    // the host does what follows the run (the wake set to `wake`) and fires
    // it (ChipEvent); when it is the wake itself, the host moves time on to
    // it (Wake); the chip then does what a new ChipPort::run would do.  Else
    // nothing changes (None), and the chip ends its run with the wake as
    // before.
    enum class NextStep : uint8_t { None, ChipEvent, Wake };
    virtual NextStep fireNextChipEventOrWake(Cycles wake) = 0;

    // The chip asks to be reset (watchdog expiry, software reset).  The host
    // performs it once control is back at the simulator's event loop.
    virtual void requestReset(ResetCause cause) = 0;
    // Misuse of the platform by the firmware (a blocking call from an
    // interrupt, a bad free, ...): reported, never fatal for the host.
    virtual void diagnostic(const char* text) = 0;

protected:
    ~HostPort() = default;
};

// A look inside the running chip for the health checks of long runs: the
// kernel heap and how often each task has had the core since power-up.
// Plain copies: nothing in it points into the chip image.
struct ChipProbe {
    static constexpr unsigned kMaxTasks = 12;
    size_t heapFree = 0;
    size_t heapMinFree = 0;
    unsigned tasks = 0;
    char taskName[kMaxTasks][16] = {};
    uint64_t taskRuns[kMaxTasks] = {};
};

// What the board sees of the chip.  Implemented by the chip image.
class ChipPort {
public:
    virtual ~ChipPort() = default;

    // Reset entry: the image's static constructors have run; start `main`.
    virtual void powerOn(ResetCause cause) = 0;

    // Let the core run at the present instant: pending interrupts are taken
    // and ready tasks run (in zero simulated time) until every task waits.
    // Returns the cycle count at which the core next needs to run by itself
    // (the end of a busy wait), or kNever when it only waits for events.
    virtual Cycles run() = 0;

    // A net wired to one of the chip's pins changed level.
    virtual void pinChanged(PinId pin, bool level) = 0;

    // A byte's stop bit has arrived at a UART's receiver.
    virtual void uartRx(uint8_t uart, uint8_t byte) = 0;

    // A fault put on the chip from outside: for the next `cycles` core
    // cycles the core spins with interrupts masked, as firmware caught in
    // a loop inside a critical section would.  No handler and no task runs
    // meanwhile; the peripherals (the watchdog among them) carry on, and
    // interrupts that become pending are taken once the hold ends.
    virtual void hold(Cycles cycles) = 0;

    // Fills `out` (between runs of the core; changes nothing).
    virtual void probe(ChipProbe& out) const = 0;

};

}  // namespace simport

// The one symbol a chip image exports.  The returned object lives until the
// image is unloaded.
extern "C" simport::ChipPort* gpsdo_chip_create(simport::HostPort* host);
