#include "engine.h"

#include <cmath>
#include <stdexcept>

namespace sim {

namespace {
constexpr long double kTwo64 = 18446744073709551616.0L;
}

Engine::Engine() = default;

void Engine::sync() const {
    // timeOfCycle measures from the last exact instant (now_ and its count).
    lazy_ = false;
    atEventCycle_ = false;
    quiet_.limit = 0;
    // The lazy cycle lies after the count at now_: its instant is later.
    moveToCycle(timeOfCycle(quiet_.cycle), quiet_.cycle);
}

void Engine::growSlots() {
    const size_t from = slots_.size();
    const size_t to = std::max<size_t>(16, 2 * from);
    if (to > kSlotMask + 1) throw std::length_error("too many events pending at once");
    slots_.resize(to);
    for (size_t i = to; i-- > from;) {
        slots_[i].nextFree = freeSlot_;
        freeSlot_ = static_cast<uint32_t>(i);
    }
}

EventId Engine::at(TruePs when, std::function<void()> fn) {
    if (lazy_) sync();
    invalidateHorizon();
    if (when < now_) when = now_;
    Slot& s = newSlot();
    s.chipFn = nullptr;
    s.world = std::move(fn);
    const EventId id = s.id;
    trueQ_.push_back(TrueEntry{when, id});
    std::push_heap(trueQ_.begin(), trueQ_.end(), Later{});
    return id;
}

EventId Engine::atCycle(Cycles when, simport::EventFn fn, void* ctx) {
    invalidateHorizon();
    Slot& s = newSlot();
    s.chipFn = fn;
    s.chipCtx = ctx;
    const EventId id = s.id;
    // Latest first; the new event fires after those of its cycle already
    // queued, so it goes in front of every entry due at or before its cycle.
    cycleQ_.emplace_back();
    size_t i = cycleQ_.size() - 1;
    while (i > 0 && cycleQ_[i - 1].when <= when) {
        cycleQ_[i] = cycleQ_[i - 1];
        --i;
    }
    cycleQ_[i] = CycleEntry{when, id};
    return id;
}

EventId Engine::atTimeForChip(TruePs when, simport::EventFn fn, void* ctx) {
    if (lazy_) sync();
    invalidateHorizon();
    if (when < now_) when = now_;
    Slot& s = newSlot();
    s.chipFn = fn;
    s.chipCtx = ctx;
    const EventId id = s.id;
    trueQ_.push_back(TrueEntry{when, id});
    std::push_heap(trueQ_.begin(), trueQ_.end(), Later{});
    return id;
}

void Engine::cancel(EventId id) {
    // The id of an event that has fired no longer matches its slot (which
    // may hold a later event by now): nothing to do.  A cancelled entry
    // stays in its queue until it comes to the top, as it counts for the
    // busy waits' horizon until then.
    if (id == 0 || (id & kSlotMask) >= slots_.size()) return;
    Slot& s = slots_[id & kSlotMask];
    if (s.id != id || s.cancelled) return;
    s.cancelled = true;
    if (s.world) s.world = nullptr;
}

void Engine::dropChipEvents() {
    if (lazy_) sync();
    invalidateHorizon();
    // Chip events all go now, so that no pointer into an unloaded image
    // survives even in the queues.
    for (const CycleEntry& e : cycleQ_) freeSlot(e.id);
    cycleQ_.clear();
    std::vector<TrueEntry> keep;
    keep.reserve(trueQ_.size());
    for (const TrueEntry& e : trueQ_) {
        if (slots_[e.id & kSlotMask].chipFn != nullptr) {
            freeSlot(e.id);
        } else {
            keep.push_back(e);
        }
    }
    trueQ_ = std::move(keep);
    std::make_heap(trueQ_.begin(), trueQ_.end(), Later{});
}

// ---------------------------------------------------------------- core clock

Engine::Fixed Engine::fixedAt(TruePs t) const {
    if (t <= baseTime_ || (rateHi_ == 0 && rateLo_ == 0)) return baseCycles_;
    const uint64_t dt = static_cast<uint64_t>(t - baseTime_);
    // dt * rate96 / 2^32 in 2^-64 cycle units.
    const Fixed hi = static_cast<Fixed>(dt) * rateHi_;
    const Fixed lo = static_cast<Fixed>(dt) * rateLo_;
    return baseCycles_ + (hi << 32) + (lo >> 32);
}

void Engine::rebase() {
    if (lazy_) sync();
    invalidateHorizon();
    baseCycles_ = exactNowFixed();
    baseTime_ = now_;
    anchorFixed_ = baseCycles_;
    anchorTime_ = now_;
    ++rateEpoch_;
}

void Engine::setCoreRate(double hz) {
    rebase();
    rateHz_ = hz > 0.0 ? hz : 0.0;
    cyclesPerPs_ = static_cast<long double>(rateHz_) / 1e12L;
    psPerCycle_ = rateHz_ > 0.0 ? 1e12 / rateHz_ : 0.0;
    wholeAtCycle_ = rateHz_ < 1e11;
    chipOnCycle_ = wholeAtCycle_ && rateHz_ > 0.0;
    fastConversion_ = rateHz_ > 0.0 && psPerCycle_ < 0x1p20;  // a core above 1 MHz
    rough_.psPerCycleQ48 = psPerCycle_ < 65535.0 ? static_cast<uint64_t>(std::ldexp(static_cast<long double>(psPerCycle_), 48)) : 0;
    const long double scaled = cyclesPerPs_ * kTwo64;  // rate in 2^-64 units (< 2^64)
    const long double hiPart = std::floor(scaled / 4294967296.0L);
    rateHi_ = static_cast<uint64_t>(hiPart);  // rate96 = rateHi_ * 2^64 + rateLo_
    rateLo_ = static_cast<uint64_t>((scaled - hiPart * 4294967296.0L) * 4294967296.0L);
}

void Engine::restartCycleCount() {
    if (lazy_) sync();
    invalidateHorizon();
    baseTime_ = now_;
    baseCycles_ = 0;
    anchorTime_ = now_;
    anchorFixed_ = 0;
    ++rateEpoch_;
    setNowFixed(0);
}

TruePs Engine::roughLazy() const {
    // Lazy, so the count at now_ is the one cached when the core went lazy
    // from there (rebase and restart sync first).  Cycles ahead in 32.32
    // times picoseconds per cycle in 16.48: one integer product, good to
    // well below a picosecond over a second ahead.  Below 2^30 cycles
    // ahead (the bound, and now_ + 1, set when the core went lazy), the
    // lazy cycle in 32.32 less the count at now_ in 32.32, modulo 2^64, is
    // the cycles ahead in 32.32.
    if (quiet_.cycle > rough_.maxCycle) return now();
    return simport::roughAt(rough_, quiet_.cycle);
}

double Engine::cycleFraction() const {
    if (atEventCycle_) sync();
    return static_cast<double>(static_cast<uint64_t>(fixedNow())) / 18446744073709551616.0;
}

long double Engine::cyclesAt(TruePs t) const {
    if (lazy_) sync();
    const Fixed f = fixedAt(t);
    return static_cast<long double>(static_cast<uint64_t>(f >> 64)) +
           static_cast<long double>(static_cast<uint64_t>(f)) / kTwo64;
}

TruePs Engine::timeOfCycle(Cycles c) const {
    const Fixed target = static_cast<Fixed>(c) << 64;
    if (target <= anchorFixed_) return now_;  // reached by the anchor, so by now_
    if (fastConversion_) {
        const TruePs t = fromAnchor(target);
        if (t != kFar) return t < now_ ? now_ : t;
    }
    return timeOfCycleFar(target);
}

TruePs Engine::timeOfCycleFar(Fixed target) const {
    if (rateHz_ <= 0.0) return kForever;
    if (anchorTime_ != now_) {
        // Far from the anchor (or a slow clock): move it up to now_.
        anchorFixed_ = exactNowFixed();
        anchorTime_ = now_;
        if (target <= anchorFixed_) return now_;
        if (fastConversion_) {
            const TruePs t = fromAnchor(target);
            if (t != kFar) return t < now_ ? now_ : t;
        }
    }
    // The anchor is at now_, and the target after it.
    return timeOfCycleSlow(target, anchorFixed_);
}

TruePs Engine::fromAnchor(Fixed target) const {
    // The answer is anchorTime_ + ceil(y), y the picoseconds from there to
    // the count `target` (real-valued: the count ahead times 2^32 / rate96,
    // less the fraction of a 2^-64 unit that the floor at the anchor
    // dropped).  In double, y comes out with a relative error below 2^-50
    // (the conversions of the cycles ahead, of psPerCycle_ and of the
    // product, each 2^-53; rate96 is exact to 2^-64) and, with a core above
    // 1 MHz (fastConversion_), an absolute one far below 2^-30 ps.  So where
    // the estimate is more than that margin from a whole picosecond its
    // ceiling is the answer, and next to one a single exact count decides
    // between the two neighbours.  Beyond about 17 s ahead: kFar.
    const Fixed ahead = target - anchorFixed_;
    const uint64_t aheadWhole = static_cast<uint64_t>(ahead >> 64);
    if (aheadWhole >= (uint64_t{1} << 40) || anchorTime_ >= INT64_MAX / 2) return kFar;
    const double cyclesAhead = static_cast<double>(static_cast<int64_t>(aheadWhole)) +
                               static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(ahead) >> 11)) * 0x1p-53;
    const double ps = cyclesAhead * psPerCycle_;
    if (ps >= 0x1p44) return kFar;
    const double margin = ps * 0x1p-49 + 0x1p-30;
    const int64_t whole = static_cast<int64_t>(ps);
    const double frac = ps - static_cast<double>(whole);
    if (frac > margin && frac < 1.0 - margin) return anchorTime_ + whole + 1;
    return nearWhole(anchorTime_ + (frac < 0.5 ? whole : whole + 1), target);
}

TruePs Engine::nearWhole(TruePs near, Fixed target) const {
    return fixedAt(near) >= target ? near : near + 1;
}

TruePs Engine::timeOfCycleSlow(Fixed target, Fixed nowFixed) const {
    const Fixed ahead = target - nowFixed;
    const double cyclesAhead = static_cast<double>(static_cast<uint64_t>(ahead >> 64)) +
                               static_cast<double>(static_cast<uint64_t>(ahead)) * 0x1.0p-64;
    const double psAhead = std::ceil(cyclesAhead * psPerCycle_);
    if (psAhead >= static_cast<double>(INT64_MAX - now_) - 4.0) return kForever;
    TruePs t = now_ + static_cast<TruePs>(psAhead);
    // The estimate is within a picosecond or two: land on the first
    // picosecond at which the count has reached c (up from below, or down
    // from at or above it).
    if (fixedAt(t) < target) {
        do ++t;
        while (fixedAt(t) < target);
        return t;
    }
    while (t > now_ && fixedAt(t - 1) >= target) --t;
    return t;
}

TruePs Engine::cachedTimeOf(CachedTime& cache, Cycles c) const {
    if (cache.cycle != c || cache.epoch != rateEpoch_) {
        cache.cycle = c;
        cache.epoch = rateEpoch_;
        cache.time = timeOfCycle(c);
    }
    return cache.time < now_ ? now_ : cache.time;
}

Cycles Engine::recount(CachedCount& cache, TruePs t) const {
    cache.time = t;
    cache.epoch = rateEpoch_;
    cache.count = static_cast<Cycles>(fixedAt(t) >> 64);
    return cache.count;
}

// ---------------------------------------------------------------- the loop

void Engine::computeHorizon() const {
    // A busy wait may end at cycle c when every event lies strictly after
    // the instant the count reaches c, and that instant is not past the end
    // of the current run.  In cycles: c <= the count one picosecond before
    // the first world event, and <= the count at the run's end.
    Cycles h = cycleQ_.empty() ? simport::kNever : cycleQ_.back().when - 1;
    if (!trueQ_.empty()) {
        const TruePs t = trueQ_.front().when;
        const Cycles c = t <= 0 ? 0 : countAt(trueTopCount_, t - 1);
        h = std::min(h, c);
    }
    h = std::min(h, countAt(endCount_, runEnd_));
    horizon_ = h;
    horizonValid_ = true;
    if (lazy_) quiet_.limit = h;
}

bool Engine::advanceIfQuiet(Cycles c) {
    if (rateHz_ <= 0.0) return false;
    // On a chip event's cycle the instant is worked out first, so that the
    // wait goes lazy from it as it would have from the event's instant.
    if (atEventCycle_) sync();
    if (!horizonValid_) computeHorizon();
    if (c > horizon_) return false;
    const Fixed nowFixed = fixedNow();
    if ((static_cast<Fixed>(c) << 64) <= nowFixed) return true;  // already there
    if (!lazy_) {
        // For roughLazy, from the exact instant the core leaves.
        rough_.base = now_ + 1;
        rough_.maxCycle = rough_.psPerCycleQ48 == 0 ? 0 : nowWhole_ + ((Cycles{1} << 30) - 1);
    }
    lazy_ = true;
    quiet_.cycle = c;
    quiet_.limit = horizon_;
    return true;
}

void Engine::prepareNext() {
    // A busy wait may have left the core lazily on a cycle.  Its instant
    // lies before every event (the horizon saw to that) except a chip
    // event or a wake asked for since at or before that cycle, which
    // fire at that instant: only then is it worked out.  Else the next
    // event's time comes from the last exact instant all the same, and
    // time moves straight on to it.
    // On a chip event's cycle, a further event of that cycle fires at
    // the same instant without it (below).
    if (lazy_ && ((!cycleQ_.empty() && cycleQ_.back().when <= quiet_.cycle &&
                   !(atEventCycle_ && cycleQ_.back().when == quiet_.cycle)) ||
                  coreWake_ <= quiet_.cycle)) {
        sync();
    }
    // Discard dead entries at the tops.
    while (!trueQ_.empty() && !live(trueQ_.front().id)) {
        freeSlot(trueQ_.front().id);
        std::pop_heap(trueQ_.begin(), trueQ_.end(), Later{});
        trueQ_.pop_back();
        invalidateHorizon();
    }
    while (!cycleQ_.empty() && !live(cycleQ_.back().id)) {
        freeSlot(cycleQ_.back().id);
        cycleQ_.pop_back();
        invalidateHorizon();
    }
}

// The chip event at the top fires next when it comes no later than the
// world's next event and the run's end and not after the core's wake.
// Compared in cycles, that needs no conversion to true time: an event's
// instant is the first picosecond at which the count reaches its cycle, so
// it lies at or before an instant T exactly when the whole count at T has
// reached that cycle; and with a picosecond adding less than a cycle, a wake
// on an earlier cycle lies strictly earlier (a wake on the same cycle comes
// after the event, as below).  It then fires on its cycle with the instant
// left to be worked out when asked for (atEventCycle_): for a chip event
// whose handler and the core's run after it ask nobody for the time, none
// is worked out.  Only for an event after the present cycle, or on the cycle
// of the chip event that fired last (the same instant); else one on the
// present cycle fires at the present instant, in runUntil's general path.
bool Engine::fireChipEventOnCycle() {
    if (cycleQ_.empty() || !chipOnCycle_) return false;
    const Cycles c = cycleQ_.back().when;
    const bool ahead = lazy_ ? c > quiet_.cycle || (atEventCycle_ && c == quiet_.cycle)
                             : nowKnown_ != kUnknown && c > nowWhole_;
    if (!ahead || c > coreWake_ || c > countAt(endCount_, runEnd_) ||
        (!trueQ_.empty() && c > countAt(trueNextCount_, trueQ_.front().when))) {
        return false;
    }
    fireTopChipEventOnItsCycle(c);
    return true;
}

// The hook has done its part of the trip (the core ran and set its wake);
// the loop would now check for a stop and go round to its next event.
bool Engine::fireChipEventFromHookSlow() {
    if (!inHook_ || stopRequested_) return false;
    prepareNext();
    inHook_ = false;  // the event's own code is not in the hook
    const bool fired = fireChipEventOnCycle();
    inHook_ = true;
    return fired;
}

bool Engine::reachWakeFromHook() {
    // fireChipEventFromHook has done the loop's first steps (prepareNext)
    // when it returns false with the hook on and no stop asked for; what is
    // left is the loop's choice below, for the wake alone.
    if (!inHook_ || stopRequested_ || coreWake_ == simport::kNever) return false;
    // A wake after the present cycle is compared in cycles, as
    // fireChipEventOnCycle compares a chip event: its instant lies after
    // now_, strictly before the top chip event's when that one's cycle is
    // later (a picosecond adds less than a cycle), strictly before the
    // world's next event when the count one picosecond before that has
    // reached it, and not past the run's end when the count there has.
    // Only the wake's own instant is then worked out.
    const Cycles w = coreWake_;
    if (chipOnCycle_ && (lazy_ ? w > quiet_.cycle : nowKnown_ != kUnknown && w > nowWhole_)) {
        if ((!cycleQ_.empty() && cycleQ_.back().when <= w) || w > countAt(endCount_, runEnd_) ||
            (!trueQ_.empty() && (trueQ_.front().when <= 0 || w > countAt(trueTopCount_, trueQ_.front().when - 1)))) {
            return false;
        }
        moveToWake(w);
        return true;
    }
    const TruePs tTrue = trueQ_.empty() ? kForever : trueQ_.front().when;
    const TruePs tCycle = cycleQ_.empty() ? kForever : cachedTimeOf(topCache_, cycleQ_.back().when);
    const TruePs tWake = cachedTimeOf(wakeCache_, coreWake_);
    if (tWake == kForever || tWake > runEnd_ || tWake >= tCycle || tWake >= tTrue) return false;
    lazy_ = false;
    atEventCycle_ = false;
    invalidateHorizon();
    moveToCycle(tWake, coreWake_);
    coreWake_ = simport::kNever;
    return true;
}

bool Engine::runUntil(TruePs end) {
    stopRequested_ = false;
    if (lazy_) sync();
    runEnd_ = end;
    invalidateHorizon();
    for (;;) {
        prepareNext();
        if (!fireChipEventOnCycle()) {
            TruePs tTrue = trueQ_.empty() ? kForever : trueQ_.front().when;
            TruePs tCycle = cycleQ_.empty() ? kForever : cachedTimeOf(topCache_, cycleQ_.back().when);
            TruePs tWake = coreWake_ == simport::kNever ? kForever : cachedTimeOf(wakeCache_, coreWake_);
            const TruePs next = std::min({tTrue, tCycle, tWake});
            lazy_ = false;
            atEventCycle_ = false;
            if (next > end || next == kForever) {
                invalidateHorizon();
                moveTo(end);
                return true;
            }
            invalidateHorizon();
            if (tWake == next && tWake < tCycle && tWake < tTrue) {
                moveToCycle(next, coreWake_);
                coreWake_ = simport::kNever;
            } else if (tCycle <= tTrue) {
                moveToCycle(next, cycleQ_.back().when);
                fireTopChipEvent();
            } else {
                moveTo(next);
                std::pop_heap(trueQ_.begin(), trueQ_.end(), Later{});
                const EventId id = trueQ_.back().id;
                trueQ_.pop_back();
                Slot& s = slots_[id & kSlotMask];
                ++fired_;
                if (s.chipFn != nullptr) {
                    const simport::EventFn fn = s.chipFn;
                    void* const ctx = s.chipCtx;
                    freeSlot(id);
                    fn(ctx);
                } else {
                    const std::function<void()> fn = std::move(s.world);
                    s.world = nullptr;
                    freeSlot(id);
                    fn();
                }
            }
        }
        if (afterEvent_ != nullptr) {
            inHook_ = true;
            afterEvent_(afterEventCtx_);
            inHook_ = false;
        }
        if (stopRequested_) return false;
    }
}

}  // namespace sim
