#include "sim/devices/i2c_bus.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

I2cBus::I2cBus(const Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {}

I2cBus::DriverId I2cBus::addDriver(std::string_view name) {
    if (driverNames_.size() >= kMaxDrivers) {
        throw std::length_error("too many drivers on I2C bus " + name_);
    }
    driverNames_.emplace_back(name);
    return static_cast<DriverId>(driverNames_.size() - 1);
}

bool I2cBus::pulling(I2cLine line, DriverId id) const {
    return (lowMask_[index(line)] >> id) & 1u;
}

void I2cBus::changed(I2cLine line, bool level) {
    ++edges_;
    if (dispatching_) {
        // A listener drives a line while being told of a change: its change
        // is told once the current one has reached everybody.
        pending_.push_back(Change{line, level});
        return;
    }
    dispatching_ = true;
    Change change{line, level};
    for (;;) {
        for (size_t i = 0; i < listeners_.size(); ++i) {
            listeners_[i]->lineChanged(change.line, change.level);
        }
        if (pendingHead_ == pending_.size()) break;
        change = pending_[pendingHead_++];
    }
    pending_.clear();
    pendingHead_ = 0;
    dispatching_ = false;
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
