/*
 * Surrounds a simulated board with the signals its firmware needs and records what comes back. The
 * reference closes a loop: DAC words from the chip are decoded to a control value, which shifts
 * the frequency the board is clocked with. The pulse source and the receiver run on engine events,
 * each second scheduling the next; a generation number carried by those events lets stop() retire
 * the ones still queued. BenchWorld owns these parts, connects them to the board before it starts
 * them, and powers the chip off before it disconnects them.
 */
#include "sim/bench_world/bench_world.h"

#include <cstdio>

#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim/devices/i2c_bus.h"

namespace sim::bench {

using simport::pinId;

namespace {
constexpr PinId kPpsCapture = pinId('A', 1);  // TIM2_CH2
constexpr PinId kPpsExti = pinId('B', 4);     // EXTI line 4
constexpr PinId kPulseOut = pinId('B', 5);    // TIM3_CH2
constexpr PinId kPulseCapture = pinId('A', 0);  // TIM2_CH1
constexpr PinId kLed = pinId('C', 13);
constexpr uint8_t kReceiverUart = 2;
constexpr uint8_t kConsoleUart = 6;
}  // namespace

// ---------------------------------------------------------------- reference

void BenchReference::attach(Board& board) {
    board_ = &board;
    board.setReference(this);
    board.onI2s([this](TruePs t, uint8_t i2s, const uint16_t* words, size_t count) { samples(t, i2s, words, count); });
}

double BenchReference::frequencyHz() const { return params_.nominalHz * (1.0 + fractionalError()); }

void BenchReference::samples(TruePs t, uint8_t i2s, const uint16_t* words, size_t count) {
    // Both streams are counted, with stream 2 at index 1, before the one that does not carry the
    // chosen path is dropped.
    StreamStats& st = streams_[i2s == 2 ? 1 : 0];
    ++st.halves;
    if (st.first < 0) st.first = t;
    st.last = t;
    const bool ours = (params_.path == world::DacPath::Pair16 && i2s == 1) ||
                      (params_.path == world::DacPath::Sample24 && i2s == 2);
    if (!ours) return;
    const double c = world::controlFromStream(params_.path, words, count);
    if (c == control_) return;
    control_ = c;
    // control_ is stored first because frequencyHz() is computed from it. With zero gain the
    // frequency cannot have moved, so the board is not told.
    if (board_ != nullptr && params_.gainPerStep != 0.0) board_->referenceChanged();
}

void BenchReference::setPresent(bool present) {
    present_ = present;
    if (board_ != nullptr) board_->referenceChanged();
}

void BenchReference::setOffset(double offset) {
    params_.offset = offset;
    if (board_ != nullptr) board_->referenceChanged();
}

// ---------------------------------------------------------------- PPS

PpsSource::PpsSource(Engine& engine, Board& board, TruePs phase) : engine_(engine), board_(board), phase_(phase) {}

// Rounds `from` minus the phase up to a whole second and adds the phase back: from = 2.3 s with
// phase 0.1 s gives 3.1 s. A second start() while running does nothing, so there is one chain of
// edges.
void PpsSource::start(TruePs from) {
    if (running_) return;
    running_ = true;
    const uint64_t generation = ++generation_;
    // The first whole second (+ phase) not before `from`.
    TruePs first = (from - phase_ + kPsPerSecond - 1) / kPsPerSecond * kPsPerSecond + phase_;
    if (first < from) first += kPsPerSecond;
    engine_.at(first, [this, generation] { edge(generation); });
}

void PpsSource::stop() {
    running_ = false;
    // The queued rising edge still fires but finds a newer number and returns. The falling edge
    // carries no number, so a pulse already high still ends after kWidth.
    ++generation_;
}

void PpsSource::cutInterruptLine(bool cut) {
    interruptLineCut_ = cut;
    // A cut in mid-pulse has to pull PB4 low here, since drive() no longer reaches it. After
    // mending, PB4 stays low until the next rising edge.
    if (cut) board_.driveInput(kPpsExti, false);
}

void PpsSource::drive(bool level) {
    board_.driveInput(kPpsCapture, level);
    if (!interruptLineCut_) board_.driveInput(kPpsExti, level);
}

void PpsSource::edge(uint64_t generation) {
    if (generation != generation_) return;
    const TruePs t = engine_.now();
    ++edges_;
    lastEdge_ = t;
    drive(true);
    // The listener runs with the pins already driven and the counters updated. It may call stop():
    // the next edge is queued with this run's number, not the new one, and is dropped.
    if (onEdge_) onEdge_(t);
    engine_.at(t + kWidth, [this] { drive(false); });
    engine_.at(t + kPsPerSecond, [this, generation] { edge(generation); });
}

// ---------------------------------------------------------------- receiver

namespace {

std::string withChecksum(const std::string& body) {
    uint8_t sum = 0;
    // The XOR starts after the leading '$' and leaves out the '*': "$AB" gives 41 ^ 42 = 03 in
    // hex.
    for (size_t i = 1; i < body.size(); ++i) sum ^= static_cast<uint8_t>(body[i]);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return body + tail;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

}  // namespace

ReceiverStandIn::ReceiverStandIn(Engine& engine, Board& board, Utc start, TruePs delay)
    : engine_(engine), board_(board), utc_(start), delay_(delay) {
    // Ten bits per byte: 10^13 ps over 9600 baud is 1041666666 ps with 6400 left over, which
    // sendByte() spreads over the bytes.
    const uint64_t frame = 10u * static_cast<uint64_t>(kPsPerSecond);
    byteTime_ = static_cast<TruePs>(frame / kBaud);
    byteRest_ = static_cast<uint32_t>(frame % kBaud);
}

std::string ReceiverStandIn::gga(const Utc& u, int satellites) {
    char body[128];
    std::snprintf(body, sizeof body, "$GPGGA,%02d%02d%02d.00,3539.6790,N,13945.1234,E,1,%02d,0.9,40.0,M,39.0,M,,",
                  u.hour, u.minute, u.second, satellites);
    return withChecksum(body);
}

std::string ReceiverStandIn::rmc(const Utc& u) {
    char body[128];
    std::snprintf(body, sizeof body, "$GPRMC,%02d%02d%02d.00,A,3539.6790,N,13945.1234,E,0.00,0.00,%02d%02d%02d,,,A",
                  u.hour, u.minute, u.second, u.day, u.month, u.year % 100);
    return withChecksum(body);
}

// Each early return ends the carry; 2026-12-31 23:59:59 runs through all of them to 2027-01-01
// 00:00:00.
void ReceiverStandIn::advance(Utc& u) {
    if (++u.second < 60) return;
    u.second = 0;
    if (++u.minute < 60) return;
    u.minute = 0;
    if (++u.hour < 24) return;
    u.hour = 0;
    if (++u.day <= daysIn(u.year, u.month)) return;
    u.day = 1;
    if (++u.month <= 12) return;
    u.month = 1;
    ++u.year;
}

void ReceiverStandIn::start() {
    if (running_) return;
    running_ = true;
    const uint64_t generation = ++generation_;
    const TruePs now = engine_.now();
    // With a delay of 0.15 s, a start at 2.1 s sends at 2.15 s, and one at 2.3 s has missed that
    // and waits for 3.15 s.
    TruePs at = now / kPsPerSecond * kPsPerSecond + delay_;
    if (at < now) at += kPsPerSecond;
    engine_.at(at, [this, generation] { second(generation); });
}

void ReceiverStandIn::stop() {
    running_ = false;
    ++generation_;
}

void ReceiverStandIn::second(uint64_t generation) {
    if (generation != generation_) return;
    const bool idle = next_ >= pending_.size();
    pending_.erase(0, next_);
    next_ = 0;
    pending_ += gga(utc_, satellites_);
    pending_ += rmc(utc_);
    sentences_ += 2;
    advance(utc_);
    // A sendByte() chain already running picks up the new text by itself; another one beside it
    // would send at twice the line rate.
    if (idle) {
        engine_.after(byteTime_, [this, generation] { sendByte(generation); });
    }
    engine_.after(kPsPerSecond, [this, generation] { second(generation); });
}

void ReceiverStandIn::sendByte(uint64_t generation) {
    if (generation != generation_ || next_ >= pending_.size()) return;
    board_.uartToChip(kReceiverUart, static_cast<uint8_t>(pending_[next_++]));
    if (next_ >= pending_.size()) return;
    TruePs t = byteTime_;
    // The remainders add up to whole picoseconds: 6400, then 12800 (one extra, 3200 kept), then
    // 9600 (one extra, 0 kept). Three bytes thus take exactly 3.125 ms and the baud rate does not
    // drift.
    restAcc_ += byteRest_;
    if (restAcc_ >= kBaud) {
        restAcc_ -= kBaud;
        ++t;
    }
    engine_.after(t, [this, generation] { sendByte(generation); });
}

// ---------------------------------------------------------------- bench

BenchWorld::BenchWorld(Engine& engine, Board& board, Options options)
    : engine_(engine),
      board_(board),
      reference_(options.reference),
      pps_(engine, board, options.ppsPhase),
      receiver_(engine, board) {
    // Attached first, so that the setPresent() below has a board to tell.
    reference_.attach(board);
    reference_.setPresent(options.referencePresent);
    board.setLsiHz(options.lsiHz);
    board.wire(kPulseOut, kPulseCapture);
    board.onUartTx(kConsoleUart, [this](TruePs t, uint8_t byte) { console_.push_back({t, byte}); });
    board.onTrace([this](TruePs t, uint8_t byte) {
        if (byte == 0) {
            trace_.push_back({t, traceLine_});
            traceLine_.clear();
        } else {
            traceLine_.push_back(static_cast<char>(byte));
        }
    });
    board.watchPin(kLed, [this](TruePs t, bool high) { led_.push_back({t, high}); });
    board.onReset([this](TruePs t, simport::ResetCause cause) {
        if (cause == simport::ResetCause::Watchdog) watchdogResets_.push_back(t);
    });
    if (options.peripherals) {
        lcdBus_ = std::make_unique<I2cBus>(engine, "lcd");
        sensorBus_ = std::make_unique<I2cBus>(engine, "sensor");
        lcd_ = std::make_unique<LcdModule>(*lcdBus_, 0x27);
        sensor_ = std::make_unique<Bme280Model>(*sensorBus_);
        const auto bind = [this, &board](PinId pin, I2cBus& bus, I2cLine line) {
            // The board gets a bare pointer; holding each pin by unique_ptr keeps its address
            // fixed while the vector grows.
            chipPins_.push_back(std::make_unique<I2cChipPin>(bus, line));
            board.bindPin(pin, chipPins_.back().get());
        };
        bind(pinId('A', 10), *lcdBus_, I2cLine::Scl);
        bind(pinId('A', 9), *lcdBus_, I2cLine::Sda);
        bind(pinId('B', 8), *sensorBus_, I2cLine::Scl);
        bind(pinId('B', 9), *sensorBus_, I2cLine::Sda);
    }
    receiver_.setSatellites(options.satellites);
    if (options.receiver) receiver_.start();
    if (options.ppsAtStart) pps_.start(engine.now());
}

BenchWorld::~BenchWorld() {
    // The chip goes first: its pins are bound to the buses owned here.
    board_.powerOff();
    for (PinId pin : {pinId('A', 10), pinId('A', 9), pinId('B', 8), pinId('B', 9)}) board_.bindPin(pin, nullptr);
    // These handlers point into this object, which is about to go, while the board is only
    // borrowed and may live on.
    board_.onI2s({});
    board_.onTrace({});
    board_.onReset({});
    board_.onUartTx(kConsoleUart, {});
    board_.setReference(nullptr);
}

std::string BenchWorld::consoleText() const {
    std::string s;
    s.reserve(console_.size());
    for (const TimedByte& b : console_) s.push_back(static_cast<char>(b.byte));
    return s;
}

// Counts messages, not occurrences: one that holds `part` twice counts once, and an empty `part`
// matches each message. Text still waiting for its NUL is not searched.
size_t BenchWorld::traceCount(const std::string& part) const {
    size_t n = 0;
    for (const TraceMessage& m : trace_) {
        if (m.text.find(part) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace sim::bench
