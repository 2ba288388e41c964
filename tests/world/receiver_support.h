// Drives a GnssReceiver model and collects what it sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/world/gnss_receiver.h"

namespace worldtest {

struct Line {
    sim::TruePs start = 0;  // start bit of the first byte
    sim::TruePs end = 0;    // stop bit of the last byte
    std::string text;       // without CR LF
};

class Collector : public sim::world::GnssReceiver::Sink {
public:
    void ppsLevel(sim::TruePs t, bool high) override {
        (high ? rises : falls).push_back(t);
    }
    void nmeaByte(sim::TruePs start, sim::TruePs end, uint8_t byte) override {
        bytes.push_back({start, end, byte});
    }

    struct Byte {
        sim::TruePs start, end;
        uint8_t value;
    };
    std::vector<sim::TruePs> rises, falls;
    std::vector<Byte> bytes;

    // The byte stream cut at LF (CR dropped).
    std::vector<Line> lines() const {
        std::vector<Line> out;
        Line cur;
        bool open = false;
        for (const Byte& b : bytes) {
            if (!open) {
                cur = Line{b.start, b.end, {}};
                open = true;
            }
            cur.end = b.end;
            if (b.value == '\n') {
                out.push_back(cur);
                open = false;
            } else if (b.value != '\r') {
                cur.text += static_cast<char>(b.value);
            }
        }
        return out;
    }
};

// Runs the receiver up to t, taking every event on the way.
inline void runTo(sim::world::GnssReceiver& rx, sim::TruePs t, Collector& c) {
    rx.advanceTo(t, c);
}

// Sends text to the receiver at 9600 baud starting at t; returns the end.
inline sim::TruePs sendText(sim::world::GnssReceiver& rx, Collector& c, sim::TruePs t,
                            const std::string& text) {
    for (char ch : text) {
        t += sim::kPsPerSecond / 960;
        rx.advanceTo(t, c);
        rx.receiveByte(t, static_cast<uint8_t>(ch));
    }
    return t;
}

// Sentence type ("RMC") and talker ("GN") of a line.
inline std::string typeOf(const std::string& line) {
    return line.size() >= 6 && line[0] == '$' ? line.substr(3, 3) : std::string();
}

}  // namespace worldtest
