/*
 * Writes the level changes of one-bit signals inside a time window as VCD text, and feeds it from
 * the two lines of an I2C bus. Signals must be declared before the header goes out, which happens
 * at the first change in the window or in finish(). Until then, earlier changes merely update the
 * levels the dump starts with. BusVcdProbe declares its two signals when built and forwards
 * changes while it listens.
 */
#include "report/pin_vcd.h"

#include <algorithm>
#include <charconv>

namespace app::report {

// The index returned is the handle for change() and level(). Without an initial level the signal
// starts as x.
size_t PinVcd::declare(const std::string& name, std::optional<bool> initial) {
    names_.push_back(name);
    codes_.push_back(code(names_.size() - 1));
    initial_.push_back(initial);
    return names_.size() - 1;
}

// Identifier codes from the printable range '!' ... '~'.
std::string PinVcd::code(size_t index) {
    // Base 94, lowest digit first: 0 gives "!", 93 gives "~", and 94 gives "!" followed by a
    // double quote.
    std::string s;
    do {
        s.push_back(static_cast<char>('!' + index % 94));
        index /= 94;
    } while (index > 0);
    return s;
}

void PinVcd::header() {
    begun_ = true;
    out_ << "$version gpsdo-sim $end\n$timescale 1 ps $end\n$scope module board $end\n";
    for (size_t i = 0; i < names_.size(); ++i) out_ << "$var wire 1 " << codes_[i] << " " << names_[i] << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n#" << from_ << "\n$dumpvars\n";
    for (size_t i = 0; i < names_.size(); ++i) {
        out_ << (initial_[i] ? (*initial_[i] ? '1' : '0') : 'x') << codes_[i] << "\n";
    }
    out_ << "$end\n";
    // The header has stamped from_ already, so a change at exactly that time needs no second
    // stamp.
    last_ = from_;
}

void PinVcd::stamp(sim::TruePs t) {
    // Room for '#', the up to 20 characters of a 64-bit number and the line feed.
    char buf[24];
    buf[0] = '#';
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, t).ptr;
    *end++ = '\n';
    out_.write(buf, end - buf);
    last_ = t;
}

void PinVcd::change(size_t signal, sim::TruePs t, bool level) {
    if (signal >= names_.size() || t > until_) return;
    if (t < from_) {
        initial_[signal] = level;  // before the window: the level it starts with
        return;
    }
    if (!begun_) header();
    if (t > last_) {
        stamp(t);
    } else if (t < last_) {
        // Time in a VCD file must not run backwards, so a late change is written under the last
        // stamp: one at 480 after #500 shows at 500.
        ++late_;
    }
    const std::string& c = codes_[signal];
    char buf[8];
    if (c.size() + 2 <= sizeof buf) {
        buf[0] = level ? '1' : '0';
        std::copy(c.begin(), c.end(), buf + 1);
        buf[c.size() + 1] = '\n';
        out_.write(buf, static_cast<std::streamsize>(c.size() + 2));
    } else {
        out_ << (level ? '1' : '0') << c << '\n';
    }
    ++changes_;
}

void PinVcd::level(size_t signal, sim::TruePs t, bool level) {
    if (signal >= names_.size()) return;
    // A level known at or before the window's start belongs in the initial dump, as long as that
    // is not yet written.
    if (!begun_ && t <= from_) {
        initial_[signal] = level;
    } else {
        change(signal, t, level);
    }
}

void PinVcd::finish() {
    // A run without changes still gets a valid file with its starting levels.
    if (!begun_) header();
}

void PinVcd::finish(sim::TruePs end) {
    finish();
    end = std::min(end, until_);
    // A closing stamp lets the last levels extend to the end of the run or window.
    if (end > last_) stamp(end);
}

BusVcdProbe::BusVcdProbe(PinVcd& vcd, sim::I2cBus& bus, const std::string& sclName, const std::string& sdaName,
                         bool listening)
    : vcd_(vcd),
      bus_(bus),
      scl_(vcd.declare(sclName, bus.scl())),
      sda_(vcd.declare(sdaName, bus.sda())) {
    if (listening) {
        bus_.addListener(this);
        listening_ = true;
    }
}

BusVcdProbe::~BusVcdProbe() { stop(); }

void BusVcdProbe::start() {
    if (listening_) return;
    const sim::TruePs t = bus_.now();
    // The lines may have moved while nobody listened, so their present levels are recorded before
    // changes are followed.
    vcd_.level(scl_, t, bus_.scl());
    vcd_.level(sda_, t, bus_.sda());
    bus_.addListener(this);
    listening_ = true;
}

void BusVcdProbe::stop() {
    // Makes a repeated stop() harmless, which the destructor relies on. The bus must still exist
    // when a listening probe is destroyed.
    if (!listening_) return;
    bus_.removeListener(this);
    listening_ = false;
}

void BusVcdProbe::lineChanged(sim::I2cLine line, bool level) {
    vcd_.change(line == sim::I2cLine::Scl ? scl_ : sda_, bus_.now(), level);
}

}  // namespace app::report
