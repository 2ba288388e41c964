// The event loop on true time, and the chip's clock domain beside it.
//
// World events are keyed by true time (picoseconds).  Chip events are keyed
// by core cycle count and converted to true time only when they are the
// next to fire, through the core clock's current rate; the rate changes
// only at events (oscillator updates, a clock switch), so the conversion is
// exact in between.  The cycle count is kept in 64.64 fixed point, so the
// integral of the clock over months stays exact to far below a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <algorithm>
#include <vector>

#include "sim/chip_port.h"
#include "sim/time.h"

namespace sim {

using simport::Cycles;
using simport::EventId;

class Engine : public Clock {
public:
    Engine();

    TruePs now() const override {
        if (lazy_) sync();
        return now_;
    }
    // While the busy waits keep the core on a cycle, the instant from the
    // rate alone, without landing on the exact picosecond (and without
    // leaving the busy waits' fast path).
    TruePs roughNow() const override { return lazy_ ? roughLazy() : now_; }
    // What roughNow() works out from while lazy (for a chip pin that stamps
    // its bus edges itself: simport::PinNet::rough).
    const simport::RoughClock* roughClock() const { return &rough_; }

    // World events.  Ties fire in scheduling order.
    EventId at(TruePs when, std::function<void()> fn);
    EventId after(TruePs delay, std::function<void()> fn) { return at(now() + delay, std::move(fn)); }
    void cancel(EventId id);

    // Chip events (owned by the chip image: dropped at every chip reset).
    EventId atCycle(Cycles when, simport::EventFn fn, void* ctx);
    EventId atTimeForChip(TruePs when, simport::EventFn fn, void* ctx);
    void dropChipEvents();

    // The core clock.  Rate 0 means the core has no clock (it stands still).
    void setCoreRate(double hz);
    double coreRate() const { return rateHz_; }
    // Starts counting core cycles from zero (power-up of the chip).
    void restartCycleCount();
    // Whole cycles at now().  Inline: the chip asks for it at nearly every
    // register access that depends on time.
    Cycles cycles() const {
        if (lazy_) return quiet_.cycle;
        if (nowKnown_ == kUnknown) setNowFixed(fixedAt(now_));
        return nowWhole_;
    }
    double cycleFraction() const;    // fraction of the current cycle
    long double cyclesAt(TruePs t) const;  // for t >= the last rate change
    // First true time at which the cycle count reaches `c` (kForever if the
    // clock stands still), measured from the last exact instant: while a
    // busy wait keeps the core on a cycle lazily, a cycle at or before that
    // one gives that exact instant, not the lazy one.
    TruePs timeOfCycle(Cycles c) const;
    static constexpr TruePs kForever = INT64_MAX;

    // The core asks to run again at this cycle (end of a busy wait), or
    // never.  Set by the board after every ChipPort::run.
    void setCoreWake(Cycles c) { coreWake_ = c; }

    // Moves time on to core cycle `c` when no event is due up to then and
    // the current runUntil does not end before it; see HostPort::advanceTo.
    bool advanceIfQuiet(Cycles c);
    // The same, `n` cycles on from now: the busy waits' hot path, which
    // mostly finds time already moved on lazily and the horizon known.
    bool advanceBy(Cycles n) {
        if (simport::advanceQuietly(quiet_, n)) return true;
        if (lazy_ && horizonValid_) return false;  // past the horizon
        return advanceIfQuiet(cycles() + n);
    }
    // The lazy cycle and the horizon as the chip's busy waits test them
    // inline: `limit` is the horizon while time moves on lazily with the
    // horizon known, else 0.
    simport::QuietAdvance& quietAdvance() { return quiet_; }

    // Called whenever an event has fired: the board lets the core run.  A
    // plain function and its context: one direct call a trip.
    using AfterEventFn = void (*)(void* ctx);
    void setAfterEvent(AfterEventFn fn, void* ctx) {
        afterEvent_ = fn;
        afterEventCtx_ = ctx;
    }

    // Runs events until true time `end` (events at `end` included); now()
    // is `end` afterwards.  Returns early (false) when stop() is called.
    bool runUntil(TruePs end);

    // From inside the after-event hook of runUntil, when the hook has done
    // everything it does after an event: what the loop would do next, done
    // by the caller without returning to the loop, but only when that is
    // to fire the chip event at the top of its queue on its cycle (the
    // loop's first choice below).  Returns false, with nothing fired, when
    // the loop would do anything else (a world event, the core's wake, the
    // run's end, a stop); the hook then returns and the loop goes on as
    // before.  On true the caller does what the hook does after an event.
    bool fireChipEventFromHook() {
        // The common case inline: the top chip event after the present
        // cycle (lazily kept, or known at an exact instant), or on the cycle
        // of the chip event that fired last, so the loop's first steps would
        // work nothing out; both tops live (nothing to discard), and the
        // event due no later than the core's wake, the run's end and the
        // world's next event.  That is the loop's first choice exactly;
        // anything else goes the whole way.
        if (inHook_ && !stopRequested_ && chipOnCycle_ && !cycleQ_.empty()) {
            const CycleEntry top = cycleQ_.back();
            if (aheadOfNow(top.when, true) && top.when <= coreWake_ && live(top.id) &&
                top.when <= countAt(endCount_, runEnd_) &&
                (trueQ_.empty() || (live(trueQ_.front().id) &&
                                    top.when <= countAt(trueNextCount_, trueQ_.front().when)))) {
                inHook_ = false;  // the event's own code is not in the hook
                fireTopChipEventOnItsCycle(top.when);
                inHook_ = true;
                return true;
            }
        }
        return fireChipEventFromHookSlow();
    }
    // From inside the hook, after fireChipEventFromHook found no chip event
    // to fire: when the loop's next step would be the core's wake (before
    // every event and not past the run's end, no stop asked for), time moves
    // on to it as the loop would move it, and true; else false with nothing
    // changed.  The caller then does what the hook does after an event.
    bool reachWakeFromHook();
    // Both in one, for a run that ends with the core's wake set (a busy
    // wait): the chip event fired on its cycle (ChipEvent), else time moved
    // on to the wake (Wake), else nothing (None).  The common cases inline:
    // both queue tops live and the present cycle known, so the loop's first
    // steps (prepareNext) would change nothing, and the choice is made in
    // cycles as fireChipEventOnCycle and reachWakeFromHook make it.
    enum class HookStep : uint8_t { None, ChipEvent, Wake };
    HookStep chipEventOrWakeFromHook() {
        if (inHook_ && !stopRequested_ && chipOnCycle_ && (trueQ_.empty() || live(trueQ_.front().id))) {
            const bool topLive = !cycleQ_.empty() && live(cycleQ_.back().id);
            if (topLive) {
                const Cycles c = cycleQ_.back().when;
                if (aheadOfNow(c, true) && c <= coreWake_ && c <= countAt(endCount_, runEnd_) &&
                    (trueQ_.empty() || c <= countAt(trueNextCount_, trueQ_.front().when))) {
                    inHook_ = false;  // the event's own code is not in the hook
                    fireTopChipEventOnItsCycle(c);
                    inHook_ = true;
                    return HookStep::ChipEvent;
                }
            }
            const Cycles w = coreWake_;
            if (w != simport::kNever && (cycleQ_.empty() || (topLive && cycleQ_.back().when > w)) &&
                aheadOfNow(w, false) && w <= countAt(endCount_, runEnd_) &&
                (trueQ_.empty() || (trueQ_.front().when > 0 && w <= countAt(trueTopCount_, trueQ_.front().when - 1)))) {
                moveToWake(w);
                return HookStep::Wake;
            }
        }
        if (fireChipEventFromHookSlow()) return HookStep::ChipEvent;
        return reachWakeFromHook() ? HookStep::Wake : HookStep::None;
    }
    void stop() { stopRequested_ = true; }

    uint64_t eventsFired() const { return fired_; }

private:
    // The queues hold only an event's time (picoseconds or cycles) and its
    // id: small entries, cheap to keep in order.  The id is a count of all
    // events scheduled, shifted up, with the index of the slot holding what
    // the event runs in its low bits; so events of the same time fire in
    // scheduling order.  An entry keeps its slot until it leaves its queue;
    // a cancelled one is known by a flag there, and the id of an event
    // that has fired no longer matches any slot: no set of cancelled ids
    // to look up or to grow.
    static constexpr unsigned kSlotBits = 26;
    static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
    struct TrueEntry {
        TruePs when;
        EventId id;
    };
    struct CycleEntry {
        Cycles when;
        EventId id;
    };
    struct Later {
        template <typename E>
        bool operator()(const E& a, const E& b) const {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };
    struct Slot {
        EventId id = 0;  // the event it holds, 0 when free
        bool cancelled = false;
        uint32_t nextFree = 0;  // while free: the next free slot
        simport::EventFn chipFn = nullptr;  // a chip event (either queue)
        void* chipCtx = nullptr;
        std::function<void()> world;  // else a world event
    };
    // A slot for a new event, its id set; the caller fills in what it runs.
    Slot& newSlot() {
        if (freeSlot_ == kNoSlot) growSlots();
        const uint32_t index = freeSlot_;
        Slot& s = slots_[index];
        freeSlot_ = s.nextFree;
        s.id = (scheduled_++ << kSlotBits) | index;
        s.cancelled = false;
        return s;
    }
    void growSlots();
    void freeSlot(EventId id) {
        Slot& s = slots_[id & kSlotMask];
        s.id = 0;
        s.nextFree = freeSlot_;
        freeSlot_ = static_cast<uint32_t>(id & kSlotMask);
    }
    bool live(EventId id) const { return !slots_[id & kSlotMask].cancelled; }

    using Fixed = unsigned __int128;  // cycles in 64.64 fixed point
    TruePs roughLazy() const;
    Fixed fixedAt(TruePs t) const;
    // From the anchor: an exact count at an instant up to now_ at the
    // current rate (the last rate change, or later when that is far back);
    // kFar when the target is too far from it for the estimate.
    TruePs fromAnchor(Fixed target) const;
    // The rare cases, out of line: no clock, far from the anchor, a slow
    // clock; the estimate next to a whole picosecond.
    [[gnu::noinline]] TruePs timeOfCycleFar(Fixed target) const;
    [[gnu::noinline]] TruePs nearWhole(TruePs near, Fixed target) const;
    bool fastConversion_ = false;  // fromAnchor holds for the rate
    static constexpr TruePs kFar = INT64_MIN;
    mutable TruePs anchorTime_ = 0;
    mutable Fixed anchorFixed_ = 0;
    TruePs timeOfCycleSlow(Fixed target, Fixed nowFixed) const;
    void rebase();

    // A busy wait's shortcut moves the core to a cycle without computing the
    // true time; it is worked out (sync) only when someone asks for it.
    void sync() const;
    mutable TruePs now_ = 0;
    mutable bool lazy_ = false;
    // Lazy on a chip event's cycle (runUntil): the instant is the first
    // picosecond of quiet_.cycle, exactly as if it had been worked out when
    // the event fired.  Whatever needs it works it out (sync): now(), a
    // rough look (rough_.maxCycle is 0 meanwhile, so roughLazy asks now()),
    // a busy wait's slow path, which then goes lazy from that instant.
    mutable bool atEventCycle_ = false;
    // quiet_.cycle is the core's cycle while lazy.
    mutable simport::QuietAdvance quiet_;
    // Highest cycle a busy wait may skip to without passing an event.
    void computeHorizon() const;
    void invalidateHorizon() const {
        horizonValid_ = false;
        quiet_.limit = 0;
    }
    mutable Cycles horizon_ = 0;
    mutable bool horizonValid_ = false;
    EventId scheduled_ = 1;  // the count in the ids
    std::vector<TrueEntry> trueQ_;  // a heap ordered by Later
    // Chip events, a few at a time (one or two per peripheral): kept
    // sorted, the next to fire at the back.
    std::vector<CycleEntry> cycleQ_;
    std::vector<Slot> slots_;
    static constexpr uint32_t kNoSlot = ~uint32_t{0};
    uint32_t freeSlot_ = kNoSlot;  // head of the free slots' list

    // Core clock: cycle count baseCycles_ at baseTime_, rate since then.
    TruePs baseTime_ = 0;
    Fixed baseCycles_ = 0;
    double rateHz_ = 0.0;
    long double cyclesPerPs_ = 0.0L;
    double psPerCycle_ = 0.0;
    // The same rate in 2^-96 cycles per picosecond, split in two words, so
    // the cycle count is an exact integer product.
    uint64_t rateHi_ = 0, rateLo_ = 0;
    Cycles coreWake_ = simport::kNever;
    AfterEventFn afterEvent_ = nullptr;
    void* afterEventCtx_ = nullptr;
    bool stopRequested_ = false;
    TruePs runEnd_ = 0;
    uint64_t fired_ = 0;
    // Conversions of the next chip-cycle deadlines, valid while the clock
    // rate (epoch) and the deadline stay the same.
    struct CachedTime {
        Cycles cycle = simport::kNever;
        uint64_t epoch = 0;
        TruePs time = 0;
    };
    TruePs cachedTimeOf(CachedTime& cache, Cycles c) const;
    Fixed fixedNow() const { return lazy_ ? static_cast<Fixed>(quiet_.cycle) << 64 : exactNowFixed(); }
    // The count at now_ (the last exact instant, also while lazy): worked
    // out once per instant, when first asked for.  At a chip event or a
    // wake, the whole cycles are known without it: the event's cycle, as
    // the event fires at the first picosecond the count reaches it and a
    // picosecond adds less than a cycle.
    Fixed exactNowFixed() const {
        if (nowKnown_ != kAll) setNowFixed(fixedAt(now_));
        return nowFixed_;
    }
    void setNowFixed(Fixed f) const {
        nowFixed_ = f;
        nowWhole_ = static_cast<Cycles>(f >> 64);
        rough_.nowQ32 = static_cast<uint64_t>(f >> 32);
        nowKnown_ = kAll;
    }
    // now_ moves to an exact instant (not lazy).
    void moveTo(TruePs t) const {
        if (t == now_) return;
        now_ = t;
        nowKnown_ = kUnknown;
    }
    // now_ moves on to the first instant at which the count reaches `c`.
    void moveToCycle(TruePs t, Cycles c) const {
        if (t == now_) return;
        now_ = t;
        nowWhole_ = c;
        nowKnown_ = wholeAtCycle_ ? kWhole : kUnknown;
    }
    // Takes the chip event at the top of its queue off and runs it.
    void fireTopChipEvent() {
        const EventId id = cycleQ_.back().id;
        cycleQ_.pop_back();
        const Slot& s = slots_[id & kSlotMask];
        const simport::EventFn fn = s.chipFn;
        void* const ctx = s.chipCtx;
        freeSlot(id);
        ++fired_;
        fn(ctx);
    }
    // The same, the core moved lazily onto `cycle`, the top event's: it
    // fires there with its instant left to be worked out when asked for
    // (atEventCycle_; the rough look asks now() meanwhile).
    void fireTopChipEventOnItsCycle(Cycles cycle) {
        invalidateHorizon();
        lazy_ = true;
        atEventCycle_ = true;
        quiet_.cycle = cycle;
        rough_.maxCycle = 0;
        fireTopChipEvent();
    }
    bool fireChipEventFromHookSlow();
    // Cycle `c` lies after the present one (or, with `sameCycle`, on the
    // cycle of the chip event that fired last), as fireChipEventOnCycle
    // asks of an event it fires on its cycle.
    bool aheadOfNow(Cycles c, bool sameCycle) const {
        return lazy_ ? c > quiet_.cycle || (sameCycle && atEventCycle_ && c == quiet_.cycle)
                     : nowKnown_ != kUnknown && c > nowWhole_;
    }
    // The loop's step to the core's wake `w`, the next thing to happen.
    void moveToWake(Cycles w) {
        const TruePs t = cachedTimeOf(wakeCache_, w);
        lazy_ = false;
        atEventCycle_ = false;
        invalidateHorizon();
        moveToCycle(t, w);
        coreWake_ = simport::kNever;
    }
    bool chipOnCycle_ = false;  // wholeAtCycle_ and a running clock: chip events may fire on their cycle
    // The loop's steps before it picks the next event (a lazy instant
    // worked out where an event falls on it, dead entries dropped), and its
    // first choice: the chip event at the top fired on its cycle when it is
    // the next thing to happen.  False when it is not (nothing fired).
    void prepareNext();
    bool fireChipEventOnCycle();
    bool inHook_ = false;  // runUntil is in its after-event hook
    enum Known : uint8_t { kUnknown, kWhole, kAll };
    mutable Fixed nowFixed_ = 0;
    mutable Cycles nowWhole_ = 0;
    // For roughLazy: its start (now_ + 1), nowFixed_ in 32.32 modulo 2^64,
    // the picoseconds per cycle in 16.48 (below 2^16 ps per cycle: a core
    // above 15 MHz) and the last cycle it works out.
    mutable simport::RoughClock rough_;
    mutable Known nowKnown_ = kUnknown;
    bool wholeAtCycle_ = false;  // the core below 100 GHz: a picosecond adds less than a cycle
    uint64_t rateEpoch_ = 1;
    mutable CachedTime topCache_, wakeCache_;
    // Whole cycles at (or one picosecond before) an instant, for the
    // horizon: valid while the instant and the rate (epoch) stay the same.
    struct CachedCount {
        TruePs time = -1;
        uint64_t epoch = 0;
        Cycles count = 0;
    };
    // The whole count at instant t, kept in `cache` while t and the rate
    // stay (inline when they have: most looks ask again for the same t).
    Cycles countAt(CachedCount& cache, TruePs t) const {
        if (cache.time == t && cache.epoch == rateEpoch_) return cache.count;
        return recount(cache, t);
    }
    Cycles recount(CachedCount& cache, TruePs t) const;
    mutable CachedCount trueTopCount_, trueNextCount_, endCount_;
};

}  // namespace sim
