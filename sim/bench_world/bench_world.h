// A test bench around the simulated board: just enough world for the
// firmware to boot and discipline, with every part under the test's hand.
//
//   BenchReference   the 10 MHz reference: nominal frequency with a constant
//                    fractional offset, pulled linearly by the control value
//                    that the DAC streams carry (decoded as the board's
//                    summing network sees them); can be absent.
//   PpsSource        a rising edge on PA1 and PB4 at every true second (plus
//                    a fixed phase), 100 ms wide; stops and starts on request,
//                    and the wire to PB4 alone can be cut.
//   ReceiverStandIn  one GGA and one RMC sentence per second at 9600 baud
//                    into the chip's USART2, with a valid fix and a
//                    satellite count the test sets.
//   BenchWorld       all of it on one board, with the board's wiring
//                    (PB5 -> PA0), the console, trace and LED as sinks, and
//                    optionally the LCD module and the sensor on their buses.
//
// The physical models (oscillator noise, receiver behaviour) are elsewhere;
// these stand-ins plug into the same seams (ReferenceClock, pins, UART bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"
#include "sim/world/dac_decode.h"

namespace sim {
class I2cBus;
class I2cChipPin;
enum class I2cLine : uint8_t;
class LcdModule;
class Bme280Model;
}  // namespace sim

namespace sim::bench {

class BenchReference final : public ReferenceClock {
public:
    struct Params {
        double nominalHz = 10e6;
        double offset = 0.0;  // fractional frequency error at control 0
        // Fractional frequency change per unit of the control value
        // (-262144 ... 262143 spans the DAC range).
        double gainPerStep = 0.0;
        world::DacPath path = world::DacPath::Pair16;
    };

    explicit BenchReference(Params params) : params_(params) {}

    // Follows the DAC stream of the chosen path on this board.
    void attach(Board& board);

    bool present() const override { return present_; }
    double frequencyHz() const override;

    void setPresent(bool present);
    void setOffset(double offset);
    double control() const { return control_; }
    // Buffer halves each I2S stream has started to play (1, 2).
    struct StreamStats {
        uint64_t halves = 0;
        TruePs first = -1;
        TruePs last = -1;
    };
    const StreamStats& stream(uint8_t i2s) const { return streams_[i2s == 2 ? 1 : 0]; }
    double fractionalError() const { return params_.offset + params_.gainPerStep * control_; }
    const Params& params() const { return params_; }

private:
    void samples(TruePs t, uint8_t i2s, const uint16_t* words, size_t count);

    Params params_;
    Board* board_ = nullptr;
    bool present_ = true;
    double control_ = 0.0;
    StreamStats streams_[2];
};

class PpsSource {
public:
    static constexpr TruePs kWidth = 100 * kPsPerMs;

    PpsSource(Engine& engine, Board& board, TruePs phase = 0);

    // Edges at every whole second (+ phase) from `from` on.
    void start(TruePs from);
    void stop();
    // The wire to the interrupt pin (PB4) open, or mended: while it is
    // open PB4 stays low and only the capture input (PA1) sees the edges.
    void cutInterruptLine(bool cut);
    bool running() const { return running_; }
    uint64_t edges() const { return edges_; }
    TruePs lastEdge() const { return lastEdge_; }
    void onEdge(std::function<void(TruePs)> fn) { onEdge_ = std::move(fn); }

private:
    void edge(uint64_t generation);
    void drive(bool level);

    Engine& engine_;
    Board& board_;
    TruePs phase_;
    bool running_ = false;
    bool interruptLineCut_ = false;
    uint64_t generation_ = 0;
    uint64_t edges_ = 0;
    TruePs lastEdge_ = -1;
    std::function<void(TruePs)> onEdge_;
};

// A UTC date and time, to the second.
struct Utc {
    int year = 2026, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class ReceiverStandIn {
public:
    static constexpr uint32_t kBaud = 9600;

    // The sentences of second k go out `delay` after true time k s.
    ReceiverStandIn(Engine& engine, Board& board, Utc start = {}, TruePs delay = 150 * kPsPerMs);

    void start();
    void stop();
    void setSatellites(int n) { satellites_ = n; }
    int satellites() const { return satellites_; }
    uint64_t sentences() const { return sentences_; }

    // The two sentences for one UTC second (with checksums and CR LF).
    static std::string gga(const Utc& utc, int satellites);
    static std::string rmc(const Utc& utc);

private:
    void second(uint64_t generation);
    void sendByte(uint64_t generation);
    static void advance(Utc& utc);

    Engine& engine_;
    Board& board_;
    Utc utc_;
    TruePs delay_;
    int satellites_ = 8;
    bool running_ = false;
    uint64_t generation_ = 0;
    uint64_t sentences_ = 0;
    std::string pending_;
    size_t next_ = 0;
    TruePs byteTime_ = 0;       // whole ps of one 10-bit frame
    uint32_t byteRest_ = 0;     // remainder in 1/kBaud ps
    uint32_t restAcc_ = 0;
};

// Bytes of a serial line as they arrived, with their times.
struct TimedByte {
    TruePs time;
    uint8_t byte;
};

class BenchWorld {
public:
    struct Options {
        BenchReference::Params reference{};
        bool referencePresent = true;
        TruePs ppsPhase = 0;
        bool ppsAtStart = true;  // PPS edges from the first whole second on
        bool receiver = true;
        int satellites = 8;
        bool peripherals = false;  // LCD module and sensor on their buses
        double lsiHz = 32000.0;
    };

    BenchWorld(Engine& engine, Board& board, Options options);
    ~BenchWorld();

    BenchReference& reference() { return reference_; }
    PpsSource& pps() { return pps_; }
    ReceiverStandIn& receiver() { return receiver_; }
    LcdModule* lcd() { return lcd_.get(); }

    const std::vector<TimedByte>& console() const { return console_; }
    std::string consoleText() const;
    // Trace port messages (one per NUL-terminated write), with the time of
    // their last byte.
    struct TraceMessage {
        TruePs time;
        std::string text;
    };
    const std::vector<TraceMessage>& trace() const { return trace_; }
    size_t traceCount(const std::string& part) const;
    // Level changes of the LED pin (PC13; the LED is lit when low).
    struct Level {
        TruePs time;
        bool high;
    };
    const std::vector<Level>& led() const { return led_; }
    // Resets of the chip, with their times.
    const std::vector<TruePs>& watchdogResets() const { return watchdogResets_; }

private:
    Engine& engine_;
    Board& board_;
    BenchReference reference_;
    PpsSource pps_;
    ReceiverStandIn receiver_;
    std::unique_ptr<I2cBus> lcdBus_;
    std::unique_ptr<I2cBus> sensorBus_;
    std::vector<std::unique_ptr<I2cChipPin>> chipPins_;
    std::unique_ptr<LcdModule> lcd_;
    std::unique_ptr<Bme280Model> sensor_;
    std::vector<TimedByte> console_;
    std::vector<TraceMessage> trace_;
    std::string traceLine_;
    std::vector<Level> led_;
    std::vector<TruePs> watchdogResets_;
};

}  // namespace sim::bench
