// The two text outputs of the firmware, as files, and what the report
// reads out of them on the way through.
//
// console.log gets the console bytes exactly as the chip sent them.
// trace.log gets one line per trace call (the firmware ends every call with
// a NUL): the true time of its first character in seconds, a tab, and the
// call's text with its leading and trailing line breaks dropped and the
// remaining control characters written as C escapes (\n, \r, \t, \\, \xHH),
// so that a message of several lines stays one line of the file.
//
// Neither holds more than one bounded line in memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/time.h"

namespace app::report {

// The firmware's mode ladder has 12 rungs.
constexpr int kModes = 12;

class ConsoleLog {
public:
    // A complete line (without its line feed), at the time of its line feed.
    using LineFn = std::function<void(sim::TruePs, const std::string&)>;

    ConsoleLog(std::ostream& out, LineFn onLine = {}) : out_(out), onLine_(std::move(onLine)) {}
    void byte(sim::TruePs t, uint8_t b);
    uint64_t bytes() const { return bytes_; }
    uint64_t lines() const { return lines_; }

    static constexpr size_t kMaxLine = 1024;

private:
    std::ostream& out_;
    LineFn onLine_;
    std::string line_;
    uint64_t bytes_ = 0, lines_ = 0;
};

class TraceLog {
public:
    // The text of one call (leading line breaks dropped, at most kMaxText
    // characters kept), with the time of its first character.
    using CallFn = std::function<void(sim::TruePs, const std::string&)>;

    TraceLog(std::ostream& out, CallFn onCall = {}) : out_(out), onCall_(std::move(onCall)) {}
    void byte(sim::TruePs t, uint8_t b);
    uint64_t calls() const { return calls_; }

    static constexpr size_t kMaxText = 512;

private:
    void put(uint8_t b);

    std::ostream& out_;
    CallFn onCall_;
    bool started_ = false;
    sim::TruePs start_ = 0;
    std::string pendingBreaks_;
    std::string text_;
    uint64_t calls_ = 0;
};

// What the loop tells about itself in the trace and on the console: when it
// first reached each mode, the mode it is in, and how often it reported
// each kind of trouble.
class LoopEvents {
public:
    LoopEvents();

    void traceCall(sim::TruePs t, const std::string& text);
    void consoleLine(sim::TruePs t, const std::string& line);

    // Current mode as last reported in the trace ("mode N, diff D").
    std::optional<int> mode() const { return mode_; }
    // First time the trace reported each mode; if the trace never reported
    // a mode, the start of the first console record whose run length is
    // that mode's (record time minus its run length).
    std::optional<sim::TruePs> firstReached(int mode) const;
    bool modesFromTrace() const { return anyTraceMode_; }

    struct Fault {
        std::string pattern;  // as the firmware writes it
        std::string meaning;
        uint64_t count = 0;
    };
    const std::vector<Fault>& faults() const { return faults_; }
    uint64_t records() const { return records_; }
    const std::string& lastRecord() const { return lastRecord_; }

private:
    std::optional<int> mode_;
    bool anyTraceMode_ = false;
    std::array<std::optional<sim::TruePs>, kModes> fromTrace_{}, fromConsole_{};
    std::vector<Fault> faults_;
    uint64_t records_ = 0;
    std::string lastRecord_;
};

// The run length (field 4) of a console measurement record, if the line is
// one: 13 commas, and the field a whole number.
std::optional<int> recordRunLength(const std::string& line);

}  // namespace app::report
