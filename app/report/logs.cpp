/*
 * Copies the firmware's two byte streams to their files while cutting them into console lines and
 * trace calls, and reads modes, faults and measurement records out of that text. ConsoleLog and
 * TraceLog hand finished text to a callback whose arguments match LoopEvents' consoleLine() and
 * traceCall(). LoopEvents keeps the mode times from the two sources apart and chooses between them
 * only when asked.
 */
#include "report/logs.h"

#include <cstdio>
#include <cstdlib>

namespace app::report {

// The file gets every byte; the kMaxLine limit shortens just the copy passed to the callback. A
// last line without a line feed is not reported or counted.
void ConsoleLog::byte(sim::TruePs t, uint8_t b) {
    out_.put(static_cast<char>(b));
    ++bytes_;
    if (b == '\n') {
        ++lines_;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (onLine_) onLine_(t, line_);
        line_.clear();
    } else if (line_.size() < kMaxLine) {
        line_.push_back(static_cast<char>(b));
    }
}

void TraceLog::put(uint8_t b) {
    switch (b) {
        case '\n': out_ << "\\n"; return;
        case '\r': out_ << "\\r"; return;
        case '\t': out_ << "\\t"; return;
        case '\\': out_ << "\\\\"; return;
        default: break;
    }
    if (b < 0x20 || b >= 0x7F) {
        // Backslash, x, two hex digits and the NUL fill the five bytes exactly.
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", b);
        out_ << esc;
    } else {
        out_.put(static_cast<char>(b));
    }
}

void TraceLog::byte(sim::TruePs t, uint8_t b) {
    if (b == 0) {
        // A call that held nothing but line breaks never started, so it leaves no line and is not
        // counted.
        if (started_) {
            out_.put('\n');
            ++calls_;
            if (onCall_) onCall_(start_, text_);
        }
        started_ = false;
        pendingBreaks_.clear();
        text_.clear();
        return;
    }
    if (b == '\n' || b == '\r') {
        // Whether a break is inside the text or trailing shows only when the next byte comes, so
        // it waits here: "\nA\nB\n" and a NUL give A\nB in the file.
        if (started_) pendingBreaks_.push_back(static_cast<char>(b));
        return;
    }
    if (!started_) {
        started_ = true;
        start_ = t;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f\t", sim::toSeconds(t));
        out_ << stamp;
    }
    for (char c : pendingBreaks_) {
        put(static_cast<uint8_t>(c));
        // The callback's copy keeps the raw character and stops at kMaxText; the file has the
        // escaped form at full length.
        if (text_.size() < kMaxText) text_.push_back(c);
    }
    pendingBreaks_.clear();
    put(b);
    if (text_.size() < kMaxText) text_.push_back(static_cast<char>(b));
}

LoopEvents::LoopEvents() {
    faults_ = {
        {"capture fail PPS NG", "run restarted: no PPS", 0},
        {"capture fail PPS OK", "run restarted: 3 satellites or fewer", 0},
        {"run not evaluated", "run dropped: a PPS edge missing or extra", 0},
        {"mode changed back to", "mode fell back one rung", 0},
        {"DAC not adjusted", "zero step from one method, DAC left alone", 0},
        {", overflow", "phase sample beyond 1.125 s", 0},
        {"reg.r and reg.a are not in range", "phase slope not significant", 0},
        {"check sum ng", "NMEA sentence with a bad checksum", 0},
        {"mstr too long", "NMEA text of 256 characters or more", 0},
    };
}

namespace {

// "mode N, diff D" (the report after every frequency step).
std::optional<int> reportedMode(const std::string& text) {
    if (text.rfind("mode ", 0) != 0) return std::nullopt;
    const char* p = text.c_str() + 5;
    char* end = nullptr;
    const long m = std::strtol(p, &end, 10);
    // "mode 3, diff 7" gives 3; "mode changed back to" has no digits, so end stays at p and it is
    // refused.
    if (end == p || *end != ',' || m < 0 || m >= kModes) return std::nullopt;
    return static_cast<int>(m);
}

}  // namespace

void LoopEvents::traceCall(sim::TruePs t, const std::string& text) {
    // A call adds at most one to a fault, however often the pattern occurs in it, but may count
    // for several faults.
    for (auto& f : faults_) {
        if (text.find(f.pattern) != std::string::npos) ++f.count;
    }
    if (auto m = reportedMode(text)) {
        mode_ = *m;
        anyTraceMode_ = true;
        if (!fromTrace_[*m]) fromTrace_[*m] = t;
    }
}

std::optional<int> recordRunLength(const std::string& line) {
    size_t commas = 0;
    for (char c : line) commas += c == ',';
    if (commas != 13) return std::nullopt;
    // Fields 1 and 2 share the first comma-separated column; the run
    // length is the third.
    size_t a = line.find(',');
    a = line.find(',', a + 1);
    const size_t b = line.find(',', a + 1);
    const std::string field = line.substr(a + 1, b - a - 1);
    char* end = nullptr;
    const long n = std::strtol(field.c_str(), &end, 10);
    if (end == field.c_str()) return std::nullopt;
    while (*end == ' ') ++end;
    if (*end != '\0' || n < 0) return std::nullopt;
    return static_cast<int>(n);
}

void LoopEvents::consoleLine(sim::TruePs t, const std::string& line) {
    const auto n = recordRunLength(line);
    if (!n) return;
    ++records_;
    lastRecord_ = line;
    // Run lengths are 2^mode seconds.
    for (int m = 0; m < kModes; ++m) {
        if (*n == (1 << m)) {
            // A run length of 16 is 1 << 4, so mode 4 is dated 16 s before the record. Later
            // records of that mode leave the time alone.
            if (!fromConsole_[m]) fromConsole_[m] = t - static_cast<sim::TruePs>(*n) * sim::kPsPerSecond;
            break;
        }
    }
}

std::optional<sim::TruePs> LoopEvents::firstReached(int mode) const {
    if (mode < 0 || mode >= kModes) return std::nullopt;
    // The sources are not mixed: after one mode report in the trace, a mode the trace lacks yields
    // nothing even if the console has it.
    return anyTraceMode_ ? fromTrace_[mode] : fromConsole_[mode];
}

}  // namespace app::report
