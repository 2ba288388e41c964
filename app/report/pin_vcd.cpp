#include "report/pin_vcd.h"

namespace app::report {

size_t PinVcd::declare(const std::string& name) {
    names_.push_back(name);
    return names_.size() - 1;
}

// Identifier codes from the printable range '!' ... '~'.
std::string PinVcd::code(size_t index) {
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
    for (size_t i = 0; i < names_.size(); ++i) out_ << "$var wire 1 " << code(i) << " " << names_[i] << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (size_t i = 0; i < names_.size(); ++i) out_ << "x" << code(i) << "\n";
    out_ << "$end\n";
    last_ = 0;
}

void PinVcd::change(size_t signal, sim::TruePs t, bool level) {
    if (!begun_) header();
    if (signal >= names_.size()) return;
    if (t > last_) {
        out_ << "#" << t << "\n";
        last_ = t;
    }
    out_ << (level ? '1' : '0') << code(signal) << "\n";
}

void PinVcd::finish() {
    if (!begun_) header();
}

}  // namespace app::report
