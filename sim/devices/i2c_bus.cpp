#include "sim/devices/i2c_bus.h"

#include <algorithm>
#include <stdexcept>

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
    }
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
    }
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
inline uint16_t I2cBus::observe(I2cLine line, bool level, DriverId driver, TruePs t) {
    Watch& w = watch_;
    uint16_t broke = 0;
    auto measure = [&](I2cRule rule, TruePs value) {
        broke |= check(rule, value) ? ruleBit(rule) : 0;
    };
    if (line == I2cLine::Scl) {
        if (level == w.scl) return 0;
        w.scl = level;
        w.sdaPulse = false;
        if (level) {
            const TruePs low = t - w.sclFall;
            w.sclRise = t;
            measure(I2cRule::Spike, low);
            if (w.busy) {
                measure(I2cRule::ClockLow, low);
                measure(I2cRule::DataSetup, t - w.sdaChange);
            }
        } else {
            const TruePs high = t - w.sclRise;
            w.sclFall = t;
            measure(I2cRule::Spike, high);
            if (w.busy) {
                if (w.afterStart) {
                    w.afterStart = false;
                    measure(I2cRule::StartHold, t - w.start);
                } else {
                    measure(I2cRule::ClockHigh, high);
                }
            }
        }
        return broke;
    }
    if (level == w.sda) return 0;
    w.sda = level;
    const TruePs since = t - w.sdaChange;
    w.sdaChange = t;
    if (!w.scl) {
        if (w.busy && ((slaveMask_ >> driver) & 1u) == 0) measure(I2cRule::DataHold, t - w.sclFall);
        return broke;
    }
    // A change while the clock is high is a condition; two of them with no
    // clock edge between make a pulse on SDA.
    if (w.sdaPulse) measure(I2cRule::Spike, since);
    w.sdaPulse = true;
    if (!level) {
        if (w.busy) {
            measure(I2cRule::StartSetup, t - w.sclRise);
        } else if (w.stopped) {
            measure(I2cRule::BusFree, t - w.stop);
        }
        w.busy = true;
        w.afterStart = true;
        w.start = t;
    } else {
        if (w.busy) measure(I2cRule::StopSetup, t - w.sclRise);
        w.busy = false;
        w.afterStart = false;
        w.stopped = true;
        w.stop = t;
    }
    return broke;
}

void I2cBus::changed(I2cLine line, bool level, DriverId driver) {
    ++edges_;
    if (dispatching_) [[unlikely]] {
        // A listener drives a line while being told of a change: its change
        // is told once the current one has reached everybody.
        pending_.push_back(Change{line, level, driver});
        return;
    }
    dispatching_ = true;
    // Never before the previous edge, however the rough time fell.
    const TruePs t = clock_.roughNow();
    if (t > edgeTime_) edgeTime_ = t;
    edgeViolations_ = observe(line, level, driver, edgeTime_);
    tell(line, level);
    // A slave's answer to this edge (its acknowledge on SDA) is told after it.
    if (!pending_.empty()) [[unlikely]] tellPending();
    dispatching_ = false;
}

inline void I2cBus::tell(I2cLine line, bool level) {
    // Mostly one listener (the part on the bus); the size is read again
    // after every call, as a listener may come or go meanwhile.
    for (size_t i = 0; i < listeners_.size(); ++i) {
        listeners_[i]->lineChanged(line, level);
    }
}

void I2cBus::tellPending() {
    for (size_t head = 0; head < pending_.size(); ++head) {
        const Change change = pending_[head];
        edgeViolations_ = observe(change.line, change.level, change.driver, edgeTime_);
        tell(change.line, change.level);
    }
    pending_.clear();
}

void I2cBus::addListener(I2cListener* listener) { listeners_.push_back(listener); }

void I2cBus::removeListener(I2cListener* listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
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
