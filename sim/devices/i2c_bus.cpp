#include "sim/devices/i2c_bus.h"

#include <algorithm>
#include <stdexcept>

#include "sim/devices/i2c_device.h"

namespace sim {

const char* ruleName(I2cRule rule) {
    static constexpr const char* kNames[kI2cRules] = {
        "start hold", "start set-up", "clock low", "clock high", "data set-up",
        "data hold",  "stop set-up",  "bus free",  "spike width",
    };
    return kNames[static_cast<unsigned>(rule)];
}

I2cTimingLimits I2cTimingLimits::standardMode() {
    I2cTimingLimits l;
    l[I2cRule::StartHold] = 4000 * kPsPerNs;
    l[I2cRule::StartSetup] = 4700 * kPsPerNs;
    l[I2cRule::ClockLow] = 4700 * kPsPerNs;
    l[I2cRule::ClockHigh] = 4000 * kPsPerNs;
    l[I2cRule::DataSetup] = 250 * kPsPerNs;
    l[I2cRule::DataHold] = 0;
    l[I2cRule::StopSetup] = 4000 * kPsPerNs;
    l[I2cRule::BusFree] = 4700 * kPsPerNs;
    l[I2cRule::Spike] = 0;  // standard mode asks for no input filter
    return l;
}

I2cTimingLimits I2cTimingLimits::fastMode() {
    I2cTimingLimits l;
    l[I2cRule::StartHold] = 600 * kPsPerNs;
    l[I2cRule::StartSetup] = 600 * kPsPerNs;
    l[I2cRule::ClockLow] = 1300 * kPsPerNs;
    l[I2cRule::ClockHigh] = 600 * kPsPerNs;
    l[I2cRule::DataSetup] = 100 * kPsPerNs;
    l[I2cRule::DataHold] = 0;
    l[I2cRule::StopSetup] = 600 * kPsPerNs;
    l[I2cRule::BusFree] = 1300 * kPsPerNs;
    l[I2cRule::Spike] = 50 * kPsPerNs;  // every fast-mode input filters these out
    return l;
}

I2cBus::I2cBus(const Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {
    for (unsigned i = 0; i < kI2cRules; ++i) {
        rules_[i] = TimingRule(ruleName(static_cast<I2cRule>(i)), 0);
        floor_[i] = TimingRule::kNone;  // the first value is the smallest yet
    }
    pairFloors();
    pending_.reserve(8);  // a part's answer or two
}

I2cBus::DriverId I2cBus::addDriver(std::string_view name, I2cDriverRole role) {
    if (driverNames_.size() >= kMaxDrivers) {
        throw std::length_error("too many drivers on I2C bus " + name_);
    }
    driverNames_.emplace_back(name);
    const auto id = static_cast<DriverId>(driverNames_.size() - 1);
    if (role == I2cDriverRole::Slave) slaveMask_ |= uint32_t{1} << id;
    return id;
}

void I2cBus::requireTiming(const I2cTimingLimits& limits) {
    for (unsigned i = 0; i < kI2cRules; ++i) {
        limits_.least[i] = std::max(limits_.least[i], limits.least[i]);
        rules_[i].limit = limits_.least[i];
        floor_[i] = std::max(rules_[i].limit, rules_[i].smallest);
    }
    pairFloors();
}

uint64_t I2cBus::violations() const {
    uint64_t n = 0;
    for (const TimingRule& r : rules_) n += r.violations;
    return n;
}

// The analyser.  Every interval is taken from the edges as they are told,
// so a slave's answer given inside a notification counts at the instant of
// the edge that caused it.  Before the first edges the times are those of
// the bus's making, which only gives long first intervals.
//
// Each change flips its line (drive() calls changed() only then, and queued
// changes are measured in the order they happened), so the levels told
// alternate and need no test here.

uint16_t I2cBus::record(unsigned rule, TruePs value) {
    TimingRule& r = rules_[rule];
    const bool broke = r.check(value);
    floor_[rule] = std::max(r.limit, r.smallest);
    pairFloors();
    return broke ? static_cast<uint16_t>(1u << rule) : 0;
}

void I2cBus::pairFloors() {
    lowFloor_ = std::max(floorOf(I2cRule::Spike), floorOf(I2cRule::ClockLow));
    highFloor_ = std::max(floorOf(I2cRule::Spike), floorOf(I2cRule::ClockHigh));
}

inline uint16_t I2cBus::observeScl(bool level, TruePs t) {
    Watch& w = watch_;
    w.scl = level;
    w.sdaPulse = false;
    // Inside a message the width of the pulse is also the clock's low or
    // high time: while it is at or above both rules' floors (lowFloor_,
    // highFloor_) neither needs a look.
    if (level) {
        const TruePs low = t - w.sclFall;
        w.sclRise = t;
        if (!w.busy) return measure(I2cRule::Spike, low);
        uint16_t broke = measure(I2cRule::DataSetup, t - w.sdaChange);
        if (low < lowFloor_) [[unlikely]] broke |= measure(I2cRule::Spike, low) | measure(I2cRule::ClockLow, low);
        return broke;
    }
    const TruePs high = t - w.sclRise;
    w.sclFall = t;
    if (!w.busy) return measure(I2cRule::Spike, high);
    if (w.afterStart) [[unlikely]] {
        w.afterStart = false;
        return measure(I2cRule::Spike, high) | measure(I2cRule::StartHold, t - w.start);
    }
    if (high < highFloor_) [[unlikely]] return measure(I2cRule::Spike, high) | measure(I2cRule::ClockHigh, high);
    return 0;
}

inline uint16_t I2cBus::observeSda(bool level, DriverId driver, TruePs t) {
    Watch& w = watch_;
    w.sda = level;
    const TruePs since = t - w.sdaChange;
    w.sdaChange = t;
    if (!w.scl) [[likely]] {
        // A data bit.  Only a master's change is held to the data hold time.
        if (w.busy && ((slaveMask_ >> driver) & 1u) == 0) return measure(I2cRule::DataHold, t - w.sclFall);
        return 0;
    }
    return observeCondition(level, since, t);
}

// A change of SDA while the clock is high is a condition; two of them with
// no clock edge between make a pulse on SDA.
uint16_t I2cBus::observeCondition(bool level, TruePs since, TruePs t) {
    Watch& w = watch_;
    uint16_t broke = 0;
    if (w.sdaPulse) broke |= measure(I2cRule::Spike, since);
    w.sdaPulse = true;
    if (!level) {
        if (w.busy) {
            broke |= measure(I2cRule::StartSetup, t - w.sclRise);
        } else if (w.stopped) {
            broke |= measure(I2cRule::BusFree, t - w.stop);
        }
        w.busy = true;
        w.afterStart = true;
        w.start = t;
    } else {
        if (w.busy) broke |= measure(I2cRule::StopSetup, t - w.sclRise);
        w.busy = false;
        w.afterStart = false;
        w.stopped = true;
        w.stop = t;
    }
    return broke;
}

void I2cBus::queueBehind(Change change) { pending_.push_back(change); }

// Every level change of either line comes through here, at 80 000 or so a
// simulated second on the display's bus: from drive(), through changed(),
// or straight from a chip pin bound to its net (riseEntry, fallEntry), so
// that the chip's edges reach this code with no dispatch on line or level.
// A change made while another is being told only joins the queue; the rest
// is edge(), inlined here, so each of the four keeps few values live.
template <I2cLine L, bool Level>
void I2cBus::lineEdge(void* self, DriverId driver) {
    I2cBus& bus = *static_cast<I2cBus*>(self);
    ++bus.edges_;
    if (bus.dispatching_) [[unlikely]] {
        // A listener drives a line while being told of a change: its change
        // is told once the current one has reached everybody.
        bus.queue(L, Level, driver);
        return;
    }
    const TruePs rough = bus.clock_.roughNow();
    if (bus.laneEdge<L, Level>(driver, rough)) return;
    bus.edge<L, Level>(driver, rough);
}

// A change the chip stamped itself: the rough time is the one roughNow()
// would give now (the chip worked it out from the clock's own state, which
// nothing has changed since), so the bus needs no look at its clock.  The
// lane is never open while a change is being told (fullEdge closes it), so
// its test comes first.
template <I2cLine L, bool Level>
void I2cBus::lineEdgeAt(void* self, DriverId driver, TruePs rough) {
    I2cBus& bus = *static_cast<I2cBus*>(self);
    ++bus.edges_;
    if (bus.laneEdge<L, Level>(driver, rough)) [[likely]] return;
    if (bus.dispatching_) [[unlikely]] {
        bus.queue(L, Level, driver);
        return;
    }
    bus.edge<L, Level>(driver, rough);
}

void I2cBus::changed(I2cLine line, bool level, DriverId driver) {
    if (line == I2cLine::Scl) {
        if (level) {
            lineEdge<I2cLine::Scl, true>(this, driver);
        } else {
            lineEdge<I2cLine::Scl, false>(this, driver);
        }
    } else if (level) {
        lineEdge<I2cLine::Sda, true>(this, driver);
    } else {
        lineEdge<I2cLine::Sda, false>(this, driver);
    }
}

I2cBus::LineEntry I2cBus::riseEntry(I2cLine line) {
    return line == I2cLine::Scl ? &lineEdge<I2cLine::Scl, true> : &lineEdge<I2cLine::Sda, true>;
}

I2cBus::LineEntry I2cBus::fallEntry(I2cLine line) {
    return line == I2cLine::Scl ? &lineEdge<I2cLine::Scl, false> : &lineEdge<I2cLine::Sda, false>;
}

I2cBus::StampedEntry I2cBus::riseAtEntry(I2cLine line) {
    return line == I2cLine::Scl ? &lineEdgeAt<I2cLine::Scl, true> : &lineEdgeAt<I2cLine::Sda, true>;
}

I2cBus::StampedEntry I2cBus::fallAtEntry(I2cLine line) {
    return line == I2cLine::Scl ? &lineEdgeAt<I2cLine::Scl, false> : &lineEdgeAt<I2cLine::Sda, false>;
}

// The hot path: the analyser's comparisons and one direct call of the
// part's decoder.  Most edges need neither a rule's record nor the part to
// do more than sample, count or note a level (quietEdge, a leaf with no
// call, so nothing is saved or restored around it); the others take the
// whole way (fullEdge).
template <I2cLine L, bool Level>
inline void I2cBus::edge(DriverId driver, TruePs rough) {
    // Never before the previous edge, however the rough time fell.
    const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
    // A quiet edge leaves the lane as it was (closed: the lane would have
    // taken the edge); the next edge told the whole way opens it again.
    // Opening it here would cost every edge of traffic that breaks a rule
    // at every bit a look, only for the lane to close at the next break.
    if (quietEdge<L, Level>(driver, t)) [[likely]] return;
    fullEdge<L, Level>(driver, t);
}

template <I2cLine L, bool Level>
void I2cBus::fullEdge(DriverId driver, TruePs t) {
    dispatching_ = true;
    lane_ = kLaneOff;
    dispatch<L>(Level, driver, t);
    // A slave's answer to this edge (its acknowledge on SDA) is told after it.
    if (queued_) [[unlikely]] {
        if (!tellAnswer(first_)) tellQueued();
    }
    dispatching_ = false;
    // After a broken rule the lane stays closed (refreshLane would find so).
    if ((edgeViolations_ | edgeActs_) == 0) [[likely]] refreshLane();
}

// The lane: the edges inside a message, which are nearly all of a bus's
// edges, with the part alone on the bus and nothing out of the ordinary.
// refreshLane() opens it after an edge has been told, only in a state in
// which what the whole way would do with the next edge is known once its
// intervals pass: the part is the only listener, holds no START or STOP
// back, sees both lines as the bus does, and is in a message (no START just
// made, no pulse on SDA pending, the last edge broke no rule).  Then the
// part is shifting a byte in (kLaneShiftLow, kLaneShiftHigh: a rise shifts
// a bit, a fall before the eighth bit only counts), at a bit it only samples
// (kLaneSampleLow: the acknowledge, a bit it sends, the master's
// acknowledge), or before the fall it acts on (kLaneActHigh: its decoder
// takes the fall, as from the whole way once the analyser found nothing).
// An edge in the lane needs only its intervals compared with the floors,
// which is all the whole way would still test; any other edge takes the
// whole way.  The lane is closed while a change is told, and opened again
// only by refreshLane(), which every change of listeners calls: a listener
// added is heard from its very next edge, and one added by the part while it
// acts makes the lane's fall told to it as tell() would.
void I2cBus::refreshLane() {
    lane_ = kLaneOff;
    I2cDevice* const d = head_;
    if (d == nullptr || heard_ != 1 || dispatching_ || queued_) return;
    const Watch& w = watch_;
    if ((edgeViolations_ | edgeActs_) != 0 || d->scl_ != w.scl || d->sda_ != w.sda) return;
    if (!w.busy || w.afterStart) {
        // Around a START: only for a part that holds conditions back (one
        // with no filter acts on them at once, which the whole way does).
        if (!w.scl || d->spike_ <= 0) return;
        const I2cDevice::Held& h = d->held_;
        if (!w.busy) {
            if (w.sda && (!h.valid || h.level)) lane_ = kLaneIdleHigh;
        } else if (h.valid && !h.level && h.broke == 0) {
            lane_ = kLaneStartHigh;
        }
        return;
    }
    if (w.sdaPulse || d->held_.valid) return;
    const I2cDevice::Phase phase = d->phase_;
    const bool shifting = phase == I2cDevice::Phase::Address || phase == I2cDevice::Phase::Receive;
    if (!w.scl) {
        if (shifting) {
            if (d->sampled_.bits < 8) lane_ = kLaneShiftLow;
        } else if (phase != I2cDevice::Phase::Idle) {
            lane_ = kLaneSampleLow;
        }
    } else if (phase != I2cDevice::Phase::Idle) {
        // The part's filter cannot undo this pulse once the clock has been
        // high for highFloor_ since the bus's last rise (at or above the
        // bus's spike limit, which is at or above the part's; the rise the
        // part saw is no later than that one).
        lane_ = shifting && d->sampled_.bits < 8 ? kLaneShiftHigh : kLaneActHigh;
    }
}

// A fall in the lane that the part acts on (the end of a byte, a bit it
// sends): what fullEdge does once the analyser has found nothing to record,
// the part is told by its decoder's own entry for such a fall.
void I2cBus::laneAct(I2cDevice* d) {
    dispatching_ = true;
    lane_ = kLaneOff;
    d->act();
    // A listener that joined meanwhile hears the fall, as in tell().
    if (heard_ > 1) [[unlikely]] tellFrom<I2cLine::Scl>(false, 1);
    bool plain = true;
    if (queued_) {
        if (!tellAnswer(first_)) {
            tellQueued();
            plain = false;
        }
    }
    dispatching_ = false;
    laneAfter(d, plain);
}

// After the part acted on a fall in the lane: nothing it did changes what
// opened the lane but its phase (an answer told by tellAnswer leaves the
// part and the analyser agreeing on SDA and nothing recorded), so the lane
// from the phase alone, as refreshLane() would find it; refreshLane() itself
// when anything else came of it.
inline void I2cBus::laneAfter(I2cDevice* d, bool plain) {
    if (!plain || heard_ != 1 || head_ != d) [[unlikely]] {
        refreshLane();
        return;
    }
    const I2cDevice::Phase phase = d->phase_;
    if (phase == I2cDevice::Phase::Address || phase == I2cDevice::Phase::Receive) {
        if (d->sampled_.bits < 8) lane_ = kLaneShiftLow;
    } else if (phase != I2cDevice::Phase::Idle) {
        lane_ = kLaneSampleLow;
    }
}

// A START or STOP in the lane (SCL high, the part holding conditions back
// for its filter): what fullEdge does with it when the analyser records
// nothing.  A STOP or a repeated START inside a message is only held back
// by the part; a START between messages first lets the STOP the part holds
// take effect (unless the two make a pulse its filter takes out, which the
// whole way handles), exactly as its decoder would, while the change is
// being told.  Any other change takes the whole way from here.
template <bool Level>
void I2cBus::laneCondition(DriverId driver, TruePs rough) {
    I2cDevice* const d = head_;
    Watch& w = watch_;
    const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
    if (lane_ == kLaneIdleHigh) {
        // A STOP the part holds back has had no edge since (any would have
        // settled it), so it is the SDA pulse the analyser measures here: at
        // or above the spike floor it is no pulse the part's filter takes
        // out.
        const I2cDevice::Held stop = d->held_;
        if (Level || (w.sdaPulse && t - w.sdaChange < floorOf(I2cRule::Spike)) ||
            (w.stopped && t - w.stop < floorOf(I2cRule::BusFree))) {
            edge<I2cLine::Sda, Level>(driver, rough);
            return;
        }
        w.sda = false;
        w.sdaChange = t;
        w.sdaPulse = true;
        w.busy = true;
        w.afterStart = true;
        w.start = t;
        edgeTime_ = t;
        dispatching_ = true;
        lane_ = kLaneOff;
        if (stop.valid) {
            d->held_.valid = false;
            d->condition(true, stop.broke, 0);
        }
        d->sda_ = false;
        d->held_ = I2cDevice::Held{true, false, t, 0};
        if (heard_ > 1) [[unlikely]] tellFrom<I2cLine::Sda>(false, 1);
        if (queued_) [[unlikely]] tellQueued();
        dispatching_ = false;
        refreshLane();
        return;
    }
    // SCL high inside a message (kLaneShiftHigh, kLaneActHigh).
    if (d->spike_ <= 0 || t - w.sclRise < floorOf(Level ? I2cRule::StopSetup : I2cRule::StartSetup)) {
        edge<I2cLine::Sda, Level>(driver, rough);
        return;
    }
    w.sda = Level;
    w.sdaChange = t;
    w.sdaPulse = true;
    edgeTime_ = t;
    if constexpr (Level) {
        w.busy = false;
        w.stopped = true;
        w.stop = t;
        lane_ = kLaneIdleHigh;
    } else {
        w.afterStart = true;
        w.start = t;
        lane_ = kLaneStartHigh;
    }
    d->sda_ = Level;
    d->held_ = I2cDevice::Held{true, Level, t, 0};
}

// The first fall of SCL after a START the part holds back (kLaneStartHigh):
// the START takes effect, and the part starts on the address byte.  Any
// other fall takes the whole way from here.
void I2cBus::laneStartFall(DriverId driver, TruePs rough) {
    I2cDevice* const d = head_;
    Watch& w = watch_;
    const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
    if (t - w.sclRise < floorOf(I2cRule::Spike) ||
        t - w.start < floorOf(I2cRule::StartHold)) {
        edge<I2cLine::Scl, false>(driver, rough);
        return;
    }
    w.scl = false;
    w.sdaPulse = false;
    w.sclFall = t;
    w.afterStart = false;
    edgeTime_ = t;
    dispatching_ = true;
    lane_ = kLaneOff;
    d->held_.valid = false;
    d->condition(false, 0, 0);
    // The pulse was wide enough for the filter (the clock high for at least
    // the bus's spike limit since the bus's last rise, which is no earlier
    // than the one the part saw), and an address byte starts with nothing
    // to act on.
    d->scl_ = false;
    if (heard_ > 1) [[unlikely]] tellFrom<I2cLine::Scl>(false, 1);
    bool plain = true;
    if (queued_) [[unlikely]] {
        tellQueued();
        plain = false;
    }
    dispatching_ = false;
    laneAfter(d, plain);
}

// An edge in the lane: exactly what fullEdge (and quietEdge) would do with it
// in the lane's state, when its intervals break no rule and are no rule's
// smallest value yet; false, changing nothing, otherwise.  Nothing is
// recorded, and edgeViolations() and edgeActs() stay 0; the part acts only
// at a fall in kLaneActHigh (laneAct), on no broken rule.
template <I2cLine L, bool Level>
inline bool I2cBus::laneEdge(DriverId driver, TruePs rough) {
    const uint8_t lane = lane_;
    Watch& w = watch_;
    if constexpr (L == I2cLine::Scl && Level) {
        if ((lane & (kLaneShiftLow | kLaneSampleLow)) == 0) return false;
        const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
        if (t - w.sclFall < lowFloor_ || t - w.sdaChange < floorOf(I2cRule::DataSetup)) {
            return false;
        }
        // Everything read before anything is written (the flags are bytes,
        // which the compiler must assume may alias).
        I2cDevice* const d = head_;
        const I2cDevice::Sampled before = d->sampled_;
        const bool sample = d->sda_;
        const I2cDevice::Phase phase = d->phase_;
        w.scl = true;
        w.sclRise = t;
        edgeTime_ = t;
        d->scl_ = true;
        d->rose_ = t;
        d->beforeRise_ = before;
        if (lane == kLaneShiftLow) {
            const uint8_t bits = static_cast<uint8_t>(before.bits + 1);
            d->sampled_.shift = static_cast<uint8_t>((before.shift << 1) | (sample ? 1 : 0));
            d->sampled_.bits = bits;
            lane_ = bits < 8 ? kLaneShiftHigh : kLaneActHigh;
        } else {
            if (phase == I2cDevice::Phase::MasterAck) d->sampled_.masterAck = !sample;
            lane_ = kLaneActHigh;  // the fall after this bit is one the part acts on
        }
    } else if constexpr (L == I2cLine::Scl) {
        if ((lane & (kLaneShiftHigh | kLaneActHigh)) == 0) {
            if (lane != kLaneStartHigh) return false;
            laneStartFall(driver, rough);
            return true;
        }
        const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
        if (t - w.sclRise < highFloor_) return false;
        I2cDevice* const d = head_;
        w.scl = false;
        w.sclFall = t;
        edgeTime_ = t;
        d->scl_ = false;
        if (lane == kLaneShiftHigh) {
            lane_ = kLaneShiftLow;
        } else {
            laneAct(d);
        }
    } else {
        // A data bit while SCL is low, or a condition while it is high.
        if ((lane & (kLaneShiftLow | kLaneSampleLow)) == 0) {
            if ((lane & (kLaneShiftHigh | kLaneActHigh | kLaneIdleHigh)) == 0) return false;
            laneCondition<Level>(driver, rough);
            return true;
        }
        const TruePs t = rough > edgeTime_ ? rough : edgeTime_;
        if (((slaveMask_ >> driver) & 1u) == 0 &&
            t - w.sclFall < floorOf(I2cRule::DataHold)) {
            return false;
        }
        w.sda = Level;
        w.sdaChange = t;
        edgeTime_ = t;
        head_->sda_ = Level;
    }
    return true;
}

// What fullEdge does for an edge with the part on the bus as its only
// listener, when the edge breaks no rule and is no rule's smallest value
// yet (so nothing is recorded, edgeViolations() and edgeActs() are 0 and the
// part acts on no broken rule, at the edge of its limits or not) and the
// part only samples (a rise of SCL), counts (a fall of SCL while it shifts a
// byte in, or between messages, wide enough for its filter) or notes a data
// bit (SDA while SCL is low); false, changing nothing, for any other edge.
// A rise makes no part drive, nor do these falls and data bits, so nothing
// is queued behind the edge.
template <I2cLine L, bool Level>
inline bool I2cBus::quietEdge(DriverId driver, TruePs t) {
    I2cDevice* const d = head_;
    if (d == nullptr || heard_ != 1 || d->held_.valid) return false;
    Watch& w = watch_;
    if constexpr (L == I2cLine::Scl) {
        if (d->scl_ == Level) return false;
        if constexpr (Level) {
            const TruePs low = t - w.sclFall;
            if (w.busy) {
                if (t - w.sdaChange < floorOf(I2cRule::DataSetup) || low < lowFloor_) return false;
            } else if (low < floorOf(I2cRule::Spike)) {
                return false;
            }
            w.sclRise = t;
            d->rose_ = t;
            d->beforeRise_ = d->sampled_;
            d->sclRose(d->sda_);
        } else {
            const TruePs high = t - w.sclRise;
            const TruePs spike = floorOf(I2cRule::Spike);
            if (!w.busy) {
                if (high < spike) return false;
            } else if (w.afterStart) {
                if (high < spike || t - w.start < floorOf(I2cRule::StartHold)) return false;
            } else if (high < highFloor_) {
                return false;
            }
            if (t - d->rose_ < d->spike_) return false;  // the part's filter undoes the pulse
            const I2cDevice::Phase phase = d->phase_;
            const bool counting =
                (phase == I2cDevice::Phase::Address || phase == I2cDevice::Phase::Receive) && d->sampled_.bits < 8;
            if (phase != I2cDevice::Phase::Idle && !counting) return false;  // a fall it acts on
            w.sclFall = t;
            if (w.busy) w.afterStart = false;
        }
        w.scl = Level;
        w.sdaPulse = false;
        d->scl_ = Level;
    } else {
        // A change of SDA while SCL is high is a condition.
        if (w.scl || d->scl_) return false;
        if (w.busy && ((slaveMask_ >> driver) & 1u) == 0 &&
            t - w.sclFall < floorOf(I2cRule::DataHold)) {
            return false;
        }
        w.sda = Level;
        w.sdaChange = t;
        d->sda_ = Level;
    }
    edgeTime_ = t;
    edgeViolations_ = 0;
    edgeActs_ = 0;
    return true;
}

template <I2cLine L>
inline void I2cBus::dispatch(bool level, DriverId driver, TruePs t) {
    edgeTime_ = t;
    const uint16_t broke = L == I2cLine::Scl ? observeScl(level, t) : observeSda(level, driver, t);
    edgeViolations_ = broke;
    edgeActs_ = broke & actMask_;
    tell<L>(level);
}

template <I2cLine L>
inline void I2cBus::tell(bool level) {
    // Mostly one listener, the part on the bus: when a part is the first
    // listener it is told with a direct call, and the others after it as
    // the loop over all of them would (the count is read after the call, as
    // a listener may come or go meanwhile: a probe of the value change dump
    // starts and stops at world events).
    if (I2cDevice* device = head_) [[likely]] {
        if (L == I2cLine::Scl) {
            device->sclChanged(level, edgeTime_, edgeActs_);
        } else {
            device->sdaChanged(level, edgeTime_, edgeActs_);
        }
        if (heard_ > 1) [[unlikely]] tellFrom<L>(level, 1);
        return;
    }
    if (heard_ != 0) tellFrom<L>(level, 0);
}

template <I2cLine L>
void I2cBus::tellFrom(bool level, size_t first) {
    for (size_t i = first; i < heard_; ++i) {
        listeners_[i]->lineChanged(L, level);
    }
}

// The part's own answer to the edge just told, when it is the only change
// queued and the part the only listener: a slave's change of SDA while SCL
// is low is measured by no rule, and the part only notes the level, which is
// all dispatch<Sda> and its sdaChanged would do with it here.  False, having
// done nothing, for any other change.
inline bool I2cBus::tellAnswer(Change change) {
    I2cDevice* const d = head_;
    if (change.line != I2cLine::Sda || d == nullptr || heard_ != 1 || !pending_.empty()) return false;
    Watch& w = watch_;
    if (w.scl || d->scl_ || d->held_.valid || ((slaveMask_ >> change.driver) & 1u) == 0) return false;
    w.sda = change.level;
    w.sdaChange = edgeTime_;
    d->sda_ = change.level;
    edgeViolations_ = 0;
    edgeActs_ = 0;
    queued_ = false;
    return true;
}

void I2cBus::tellQueued() {
    // Changes queued meanwhile join pending_ and are told in turn.
    const Change first = first_;
    if (first.line == I2cLine::Sda) {
        dispatch<I2cLine::Sda>(first.level, first.driver, edgeTime_);
    } else {
        dispatch<I2cLine::Scl>(first.level, first.driver, edgeTime_);
    }
    if (!pending_.empty()) [[unlikely]] {
        for (size_t head = 0; head < pending_.size(); ++head) {
            const Change change = pending_[head];
            if (change.line == I2cLine::Scl) {
                dispatch<I2cLine::Scl>(change.level, change.driver, edgeTime_);
            } else {
                dispatch<I2cLine::Sda>(change.level, change.driver, edgeTime_);
            }
        }
        pending_.clear();
    }
    queued_ = false;
}

void I2cBus::listenersChanged() {
    heard_ = listeners_.size();
    head_ = nullptr;
    if (heard_ != 0) {
        for (I2cDevice* device : devices_) {
            if (static_cast<I2cListener*>(device) == listeners_.front()) head_ = device;
        }
    }
    refreshLane();
}

void I2cBus::addListener(I2cListener* listener) {
    listeners_.push_back(listener);
    listenersChanged();
}

void I2cBus::removeListener(I2cListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    listenersChanged();
}

void I2cBus::addDevice(I2cDevice* device) {
    devices_.push_back(device);
    addListener(device);
}

void I2cBus::removeDevice(I2cDevice* device) {
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    removeListener(device);
}

// ---------------------------------------------------------------- VCD

class VcdWriter::Probe final : public I2cListener {
public:
    Probe(VcdWriter& writer, I2cBus& bus, unsigned index) : writer_(writer), bus_(bus), index_(index) {
        levels_[0] = bus.scl();
        levels_[1] = bus.sda();
        bus_.addListener(this);
    }
    ~Probe() { bus_.removeListener(this); }
    void lineChanged(I2cLine line, bool level) override {
        writer_.changed(index_, line, level);
        levels_[static_cast<unsigned>(line)] = level;
    }
    I2cBus& bus() const { return bus_; }
    // The levels as told so far (the bus itself may be ahead while
    // notifications are queued).
    bool level(I2cLine line) const { return levels_[static_cast<unsigned>(line)]; }

private:
    VcdWriter& writer_;
    I2cBus& bus_;
    unsigned index_;
    bool levels_[2];
};

namespace {
char vcdId(unsigned probe, I2cLine line) {
    return static_cast<char>('!' + 2 * probe + static_cast<unsigned>(line));
}
}  // namespace

VcdWriter::VcdWriter(std::ostream& out, const Clock& clock)
    : out_(out), clock_(clock), startTime_(clock.now()) {}

VcdWriter::~VcdWriter() {
    for (Probe* probe : probes_) {
        delete probe;
    }
    out_.flush();
}

bool VcdWriter::watch(I2cBus& bus) {
    // Identifiers are single printable characters: 46 buses are plenty.
    if (begun_ || probes_.size() >= 46) {
        return false;
    }
    probes_.push_back(new Probe(*this, bus, static_cast<unsigned>(probes_.size())));
    return true;
}

void VcdWriter::begin() {
    if (begun_) {
        return;
    }
    begun_ = true;
    out_ << "$timescale 1ps $end\n$scope module board $end\n";
    for (unsigned i = 0; i < probes_.size(); ++i) {
        std::string scope = probes_[i]->bus().name();
        std::replace(scope.begin(), scope.end(), ' ', '_');
        out_ << "$scope module " << scope << " $end\n"
             << "$var wire 1 " << vcdId(i, I2cLine::Scl) << " scl $end\n"
             << "$var wire 1 " << vcdId(i, I2cLine::Sda) << " sda $end\n"
             << "$upscope $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n";
    // The levels have held since the writer was made: every change since
    // then comes through changed().
    lastTime_ = startTime_;
    out_ << '#' << lastTime_ << "\n$dumpvars\n";
    for (unsigned i = 0; i < probes_.size(); ++i) {
        out_ << (probes_[i]->level(I2cLine::Scl) ? '1' : '0') << vcdId(i, I2cLine::Scl) << '\n'
             << (probes_[i]->level(I2cLine::Sda) ? '1' : '0') << vcdId(i, I2cLine::Sda) << '\n';
    }
    out_ << "$end\n";
}

void VcdWriter::changed(unsigned probe, I2cLine line, bool level) {
    begin();
    const TruePs t = clock_.now();
    if (t != lastTime_) {
        out_ << '#' << t << '\n';
        lastTime_ = t;
    }
    out_ << (level ? '1' : '0') << vcdId(probe, line) << '\n';
}

}  // namespace sim
