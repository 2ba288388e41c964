// Signal levels of the board as a value change dump (logic-analyser
// software opens it): the LED, the PPS input, the local 1 Hz pulse, and the
// SCL and SDA lines of the two software buses as they are on the wire (the
// wired-AND of every driver: the chip, the port expander, the sensor), so
// the acknowledge bits and the bytes the devices send back show.  One file,
// one time scale (1 ps, the simulation's own unit), streamed: each change is
// written when it happens and nothing is kept but the last time stamp.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/devices/i2c_bus.h"
#include "sim/time.h"

namespace app::report {

class PinVcd {
public:
    // Only the changes in [from, until] are written (the default keeps
    // everything); the dump starts at `from` with the levels signals have
    // then.
    explicit PinVcd(std::ostream& out, sim::TruePs until = std::numeric_limits<sim::TruePs>::max(),
                    sim::TruePs from = 0)
        : out_(out), from_(from), until_(until) {}

    // Signals are declared before the first change; returns its index.  The
    // level at time 0 is `initial`, or unknown ('x') without one.
    size_t declare(const std::string& name, std::optional<bool> initial = std::nullopt);
    // A change at `t`.  Time stamps in the file never go back: a change
    // reported late (earlier than one already written) is written at the
    // last time stamp and counted.
    void change(size_t signal, sim::TruePs t, bool level);
    // The signal stands at `level` at `t`, changed or not: the level the dump
    // starts with when nothing has been written yet and `t` is not past the
    // window's start, a change otherwise (for a probe that starts listening
    // at the window's start).
    void level(size_t signal, sim::TruePs t, bool level);
    // Writes the header if no change came (a run in which nothing moved).
    void finish();
    // The same, then a last time stamp at `end` (or the window's end, when
    // sooner) so that a viewer shows the levels up to there.
    void finish(sim::TruePs end);

    uint64_t changes() const { return changes_; }
    uint64_t late() const { return late_; }

private:
    void header();
    void stamp(sim::TruePs t);
    static std::string code(size_t index);

    std::ostream& out_;
    sim::TruePs from_;
    sim::TruePs until_;
    std::vector<std::string> names_, codes_;
    std::vector<std::optional<bool>> initial_;
    bool begun_ = false;
    sim::TruePs last_ = -1;
    uint64_t changes_ = 0, late_ = 0;
};

// SCL and SDA of one bus as two signals of a dump, "<prefix>scl" and
// "<prefix>sda", starting at the levels the bus has when the probe is made.
// While it listens, every level change of the bus, whoever makes it, is
// written at the bus's present time.  A listening probe costs the bus a
// call and a look at the clock per edge, so a dump of part of a run listens
// only over its window: made without listening, started at the window's
// start, stopped after its end (never from inside one of the bus's own
// notifications).  The probe must die before the bus; it stops listening
// when it dies.
class BusVcdProbe final : public sim::I2cListener {
public:
    BusVcdProbe(PinVcd& vcd, sim::I2cBus& bus, const std::string& sclName, const std::string& sdaName,
                bool listening = true);
    ~BusVcdProbe();
    BusVcdProbe(const BusVcdProbe&) = delete;
    BusVcdProbe& operator=(const BusVcdProbe&) = delete;

    // Listens from now on, the bus's present levels standing at the present
    // time.
    void start();
    void stop();
    bool listening() const { return listening_; }

    void lineChanged(sim::I2cLine line, bool level) override;

private:
    PinVcd& vcd_;
    sim::I2cBus& bus_;
    size_t scl_, sda_;
    bool listening_ = false;
};

}  // namespace app::report
