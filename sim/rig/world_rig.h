// The bench of a scenario: the board with every world model of the
// scenario attached where it belongs on the real bench.
//
//   oscillator   the chip's clock input (HSE bypass): its frequency steps
//                become the core clock's rate; its EFC follows the DAC
//                stream of the configured path (I2S1 pair or I2S2 sample)
//   receiver     PPS on PA1 and PB4, NMEA into USART2 at each byte's stop
//                bit, the firmware's USART2 transmissions into its command
//                parser
//   LCD module   port expander + controller on PA10 (SCL) / PA9 (SDA)
//   BME280       on PB8 (SCL) / PB9 (SDA), reading the scenario's ambient
//   board        PB5 -> PA0 (local pulse into the capture timer), LSI and
//                HSI frequencies, the instant of the first power-up within
//                the first second, the timeline's reference loss, power
//                cycles and vanishing devices
//   truth        per true second, the oscillator's true error and the local
//                pulse's time error, and a free-running twin of the
//                oscillator (same noise, no control) for comparison
//
// The rig knows nothing of the firmware: it sees pins, bytes and samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "board.h"
#include "engine.h"
#include "sim/world/ground_truth.h"
#include "sim/world/scenario.h"

namespace sim {
class I2cBus;
class I2cChipPin;
enum class I2cLine : uint8_t;
class LcdModule;
class Bme280Model;
}  // namespace sim

namespace sim::rig {

class WorldRig {
public:
    // Builds and wires everything; the caller powers the board on.
    WorldRig(Engine& engine, Board& board, const world::Scenario& scenario);
    // Powers the board off and takes the world off it: nothing on the board
    // refers to the rig's models any more.  The engine must not run on
    // after the rig is gone (its scheduled steps belong to the rig).
    ~WorldRig();
    WorldRig(const WorldRig&) = delete;
    WorldRig& operator=(const WorldRig&) = delete;

    const world::Scenario& scenario() const { return scenario_; }
    world::Oscillator& oscillator() { return *osc_; }
    world::Oscillator& freeRunning() { return *twin_; }
    world::GnssReceiver& receiver() { return *rx_; }
    LcdModule* lcd() { return lcd_.get(); }
    I2cBus* lcdBus() { return lcdBus_.get(); }
    I2cBus* sensorBus() { return sensorBus_.get(); }
    Bme280Model* sensor() { return sensor_.get(); }

    // A finished second of ground truth (about half a second after it).
    void onTruth(std::function<void(const world::TruthSecond&)> fn) { truthSink_ = std::move(fn); }

    // Mean fractional frequency error over [from, to) from the exact phase
    // of the oscillator (or of its free-running twin).
    double meanError(TruePs from, TruePs to) const;
    double freeRunningMeanError(TruePs from, TruePs to) const;
    double temperatureC(TruePs t) const { return scenario_.environment.temperature.at(t); }
    bool referencePresent() const;
    // When the board's first power-up reaches the chip (the caller's
    // powerOn() at the start is held until then).
    TruePs powerUpAt() const { return powerUpAt_; }

private:
    class OscillatorReference;
    class ReceiverSink;

    void oscillatorStep();
    void receiverStep();
    void scheduleReceiver();
    void second(int64_t k);
    void applyTimeline();
    void setDevicePresent(bool lcd, bool present);
    void bindBusPin(PinId pin, I2cBus& bus, I2cLine line);

    Engine& engine_;
    Board& board_;
    world::Scenario scenario_;
    std::unique_ptr<world::Oscillator> osc_;
    std::unique_ptr<world::Oscillator> twin_;
    std::unique_ptr<world::GnssReceiver> rx_;
    std::unique_ptr<OscillatorReference> reference_;
    std::unique_ptr<ReceiverSink> rxSink_;
    std::unique_ptr<world::GroundTruth> truth_;
    std::unique_ptr<I2cBus> lcdBus_, sensorBus_;
    std::vector<std::unique_ptr<I2cChipPin>> chipPins_;
    std::unique_ptr<LcdModule> lcd_;
    std::unique_ptr<Bme280Model> sensor_;
    Board::WatchId pulseWatch_ = 0;
    EventId rxEvent_ = 0;
    TruePs rxEventAt_ = -1;
    TruePs powerUpAt_ = 0;
    std::function<void(const world::TruthSecond&)> truthSink_;
};

}  // namespace sim::rig
