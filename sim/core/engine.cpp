#include "engine.h"

#include <cmath>

namespace sim {

namespace {
constexpr long double kTwo64 = 18446744073709551616.0L;
}

Engine::Engine() = default;

EventId Engine::at(TruePs when, std::function<void()> fn) {
    if (when < now_) when = now_;
    const EventId id = nextId_++;
    trueQ_.push_back(Event{when, seq_++, id, std::move(fn), nullptr, nullptr, 0});
    std::push_heap(trueQ_.begin(), trueQ_.end(), Later{});
    return id;
}

EventId Engine::atCycle(Cycles when, simport::EventFn fn, void* ctx) {
    const EventId id = nextId_++;
    const int64_t key = when > static_cast<Cycles>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(when);
    cycleQ_.push_back(Event{key, seq_++, id, {}, fn, ctx, chipGeneration_});
    std::push_heap(cycleQ_.begin(), cycleQ_.end(), Later{});
    return id;
}

EventId Engine::atTimeForChip(TruePs when, simport::EventFn fn, void* ctx) {
    if (when < now_) when = now_;
    const EventId id = nextId_++;
    trueQ_.push_back(Event{when, seq_++, id, {}, fn, ctx, chipGeneration_});
    std::push_heap(trueQ_.begin(), trueQ_.end(), Later{});
    return id;
}

void Engine::cancel(EventId id) {
    if (id != 0) cancelled_.insert(id);
}

void Engine::dropChipEvents() {
    ++chipGeneration_;
    // Chip-cycle events all belong to the chip: drop them now, so that no
    // pointer into an unloaded image survives even in the queue.
    cycleQ_.clear();
    std::vector<Event> keep;
    keep.reserve(trueQ_.size());
    for (Event& e : trueQ_) {
        if (e.chipGeneration == 0) keep.push_back(std::move(e));
    }
    trueQ_ = std::move(keep);
    std::make_heap(trueQ_.begin(), trueQ_.end(), Later{});
}

bool Engine::live(const Event& e) const {
    if (e.chipGeneration != 0 && e.chipGeneration != chipGeneration_) return false;
    return cancelled_.empty() || cancelled_.find(e.id) == cancelled_.end();
}

void Engine::pop(std::vector<Event>& heap, Event& out) {
    std::pop_heap(heap.begin(), heap.end(), Later{});
    out = std::move(heap.back());
    heap.pop_back();
}

// ---------------------------------------------------------------- core clock

Engine::Fixed Engine::fixedAt(TruePs t) const {
    if (rateHz_ <= 0.0 || t <= baseTime_) return baseCycles_;
    const long double dc = static_cast<long double>(t - baseTime_) * cyclesPerPs_;
    const long double whole = std::floor(dc);
    const long double frac = dc - whole;
    return baseCycles_ + (static_cast<Fixed>(static_cast<uint64_t>(whole)) << 64) +
           static_cast<Fixed>(static_cast<uint64_t>(frac * kTwo64));
}

void Engine::rebase() {
    baseCycles_ = fixedAt(now_);
    baseTime_ = now_;
}

void Engine::setCoreRate(double hz) {
    rebase();
    rateHz_ = hz > 0.0 ? hz : 0.0;
    cyclesPerPs_ = static_cast<long double>(rateHz_) / 1e12L;
}

void Engine::restartCycleCount() {
    baseTime_ = now_;
    baseCycles_ = 0;
}

Cycles Engine::cycles() const { return static_cast<Cycles>(fixedAt(now_) >> 64); }

double Engine::cycleFraction() const {
    return static_cast<double>(static_cast<uint64_t>(fixedAt(now_))) / 18446744073709551616.0;
}

long double Engine::cyclesAt(TruePs t) const {
    const Fixed f = fixedAt(t);
    return static_cast<long double>(static_cast<uint64_t>(f >> 64)) +
           static_cast<long double>(static_cast<uint64_t>(f)) / kTwo64;
}

TruePs Engine::timeOfCycle(Cycles c) const {
    const Fixed target = static_cast<Fixed>(c) << 64;
    const Fixed nowFixed = fixedAt(now_);
    if (target <= nowFixed) return now_;
    if (rateHz_ <= 0.0) return kForever;
    const long double dc = static_cast<long double>(target - fixedAt(baseTime_)) / kTwo64;
    const long double dt = dc / cyclesPerPs_;
    if (dt > static_cast<long double>(INT64_MAX - baseTime_) - 2.0L) return kForever;
    TruePs t = baseTime_ + static_cast<TruePs>(std::ceil(dt));
    // Round-off of the division: land on the first picosecond at which the
    // count has reached c.
    while (t > now_ && fixedAt(t - 1) >= target) --t;
    while (fixedAt(t) < target) ++t;
    return t;
}

// ---------------------------------------------------------------- the loop

bool Engine::runUntil(TruePs end) {
    stopRequested_ = false;
    Event e;
    for (;;) {
        // Discard dead entries at the tops.
        while (!trueQ_.empty() && !live(trueQ_.front())) {
            pop(trueQ_, e);
            cancelled_.erase(e.id);
        }
        while (!cycleQ_.empty() && !live(cycleQ_.front())) {
            pop(cycleQ_, e);
            cancelled_.erase(e.id);
        }
        TruePs tTrue = trueQ_.empty() ? kForever : trueQ_.front().when;
        TruePs tCycle = cycleQ_.empty() ? kForever : timeOfCycle(static_cast<Cycles>(cycleQ_.front().when));
        TruePs tWake = coreWake_ == simport::kNever ? kForever : timeOfCycle(coreWake_);
        const TruePs next = std::min({tTrue, tCycle, tWake});
        if (next > end || next == kForever) {
            now_ = end;
            return true;
        }
        now_ = next;
        if (tWake == next && tWake < tCycle && tWake < tTrue) {
            coreWake_ = simport::kNever;
        } else if (tCycle <= tTrue) {
            pop(cycleQ_, e);
            ++fired_;
            e.chipFn(e.chipCtx);
        } else {
            pop(trueQ_, e);
            ++fired_;
            if (e.chipFn != nullptr) {
                e.chipFn(e.chipCtx);
            } else {
                e.world();
            }
        }
        if (afterEvent_) afterEvent_();
        if (stopRequested_) return false;
    }
}

}  // namespace sim
