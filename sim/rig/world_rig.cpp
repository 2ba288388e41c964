/*
 * Joins the models of the world (two oscillators, a receiver, an LCD and a sensor on I2C) to the
 * simulated board, with everything timed by one event engine. The board's DAC words steer the
 * oscillator, which in turn clocks the board, so the control loop closes through the callbacks the
 * constructor installs. After that the world runs on events that queue their own successors:
 * oscillator steps, receiver steps and the tick of each true second. The scenario's timeline is
 * turned into engine events once, at construction. The board holds plain pointers and callbacks
 * into the rig, so the destructor powers it off and detaches them before the models go.
 */
#include "world_rig.h"

#include <cmath>
#include <stdexcept>

#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim/devices/i2c_bus.h"
#include "sim/world/dac_decode.h"

namespace sim::rig {

namespace {
constexpr PinId kPpsCapture = simport::pinId('A', 1);
constexpr PinId kPpsExti = simport::pinId('B', 4);
constexpr PinId kLocalPulse = simport::pinId('B', 5);
constexpr PinId kLocalPulseCapture = simport::pinId('A', 0);
constexpr PinId kLcdScl = simport::pinId('A', 10);
constexpr PinId kLcdSda = simport::pinId('A', 9);
constexpr PinId kSensorScl = simport::pinId('B', 8);
constexpr PinId kSensorSda = simport::pinId('B', 9);
constexpr uint8_t kReceiverUart = 2;

}  // namespace

// The oscillator as the chip's reference input.
class WorldRig::OscillatorReference final : public ReferenceClock {
public:
    explicit OscillatorReference(world::Oscillator& osc) : osc_(osc) {}
    // Two conditions are combined: the timeline's ReferenceAbsent switch and the oscillator's own
    // power. Either one alone takes the reference away.
    bool present() const override { return present_ && osc_.powered(); }
    double frequencyHz() const override { return osc_.frequencyHz(); }
    void setPresent(bool p) { present_ = p; }

private:
    world::Oscillator& osc_;
    bool present_ = true;
};

// The receiver's outputs onto the board.
class WorldRig::ReceiverSink final : public world::GnssReceiver::Sink {
public:
    ReceiverSink(Engine& engine, Board& board) : engine_(engine), board_(board) {}
    void ppsLevel(TruePs t, bool high) override {
        // An edge that is already due is driven at once; a later one becomes an engine event, so
        // the pins change at the edge's own time and not when the receiver model computed it.
        if (t <= engine_.now()) {
            drive(high);
        } else {
            engine_.at(t, [this, high] { drive(high); });
        }
    }
    void nmeaByte(TruePs, TruePs end, uint8_t byte) override {
        // The byte is handed over at the end of its frame, since a UART has nothing to show for it
        // before then.
        engine_.at(end, [this, byte] { board_.uartToChip(kReceiverUart, byte); });
    }

private:
    void drive(bool high) {
        board_.driveInput(kPpsCapture, high);
        board_.driveInput(kPpsExti, high);
    }
    Engine& engine_;
    Board& board_;
};

WorldRig::WorldRig(Engine& engine, Board& board, const world::Scenario& scenario)
    : engine_(engine), board_(board), scenario_(scenario) {
    using world::streams::kOscillator;
    using world::streams::kReceiver;
    const world::Scenario& s = scenario_;
    osc_ = std::make_unique<world::Oscillator>(s.oscillator, s.environment.temperature, s.rng(kOscillator),
                                               s.timeline);
    // Built from the same arguments as osc_, but the I2S handler below steers osc_ alone. The twin
    // therefore shows what the oscillator would have done without the board's control; see
    // freeRunningMeanError.
    twin_ = std::make_unique<world::Oscillator>(s.oscillator, s.environment.temperature, s.rng(kOscillator),
                                                s.timeline);
    rx_ = std::make_unique<world::GnssReceiver>(s.receiver, s.start, s.rng(kReceiver), s.timeline);
    reference_ = std::make_unique<OscillatorReference>(*osc_);
    rxSink_ = std::make_unique<ReceiverSink>(engine_, board_);
    truth_ = std::make_unique<world::GroundTruth>(*osc_);

    // The supply comes up at some instant within the first second: the
    // chip's start, and so its local pulse, falls anywhere relative to the
    // PPS.
    powerUpAt_ = seconds(s.devices.powerUpAt ? *s.devices.powerUpAt : s.rng(world::streams::kBoard).uniform());
    board_.setPowerUpDelay(powerUpAt_);
    board_.setReference(reference_.get());
    board_.setLsiHz(s.devices.lsiHz);
    board_.setHsiHz(s.devices.hsiHz);
    // The chip's pulse output is looped back to its own capture input. The watch on the same pin
    // further down tells truth_ when the pulse really rose.
    board_.wire(kLocalPulse, kLocalPulseCapture);

    // The EFC follows the stream of the configured DAC path.
    const uint8_t dacStream = osc_->dacPath() == world::DacPath::Pair16 ? 1 : 2;
    // The handler sees the words of every I2S stream the board reports, so those not on the DAC's
    // stream must be dropped, or they would be taken as control values.
    board_.onI2s([this, dacStream](TruePs t, uint8_t i2s, const uint16_t* words, size_t count) {
        if (i2s == dacStream) osc_->setControlFromStream(t, words, count);
    });
    board_.onUartTx(kReceiverUart, [this](TruePs t, uint8_t byte) {
        rx_->receiveByte(t, byte);
        scheduleReceiver();  // a command may change what it sends next
    });
    pulseWatch_ = board_.watchPin(kLocalPulse, [this](TruePs t, bool level) {
        if (level) truth_->onLocalPulse(t);
    });

    if (s.devices.lcdAddress) {
        lcdBus_ = std::make_unique<I2cBus>(engine_, "lcd");
        lcd_ = std::make_unique<LcdModule>(*lcdBus_, *s.devices.lcdAddress);
        lcd_->setControllerAttached(s.devices.lcdController);
        bindBusPin(kLcdScl, *lcdBus_, I2cLine::Scl);
        bindBusPin(kLcdSda, *lcdBus_, I2cLine::Sda);
        lcdBus_->setPartsAtEdge(s.devices.partsAtEdge);
        lcd_->controller().setAtEdge(s.devices.partsAtEdge);
    }
    // Unlike the LCD bus, this one exists even when no sensor is fitted: the pins stay bound and a
    // WireLow event still has a bus to act on.
    sensorBus_ = std::make_unique<I2cBus>(engine_, "sensor");
    sensorBus_->setPartsAtEdge(s.devices.partsAtEdge);
    bindBusPin(kSensorScl, *sensorBus_, I2cLine::Scl);
    bindBusPin(kSensorSda, *sensorBus_, I2cLine::Sda);
    if (s.devices.sensorPresent) {
        sensor_ = std::make_unique<Bme280Model>(*sensorBus_, s.devices.sensorAddress);
        // Copied so that the ambient source below carries its own environment and does not capture
        // the rig.
        const world::Environment env = s.environment;
        sensor_->setAmbientSource([env](TruePs t) {
            Ambient a;
            a.temperature = env.temperature.at(t);
            // For example, 1013.25 hPa becomes 101325 Pa.
            a.pressure = env.pressure.at(t) * 100.0;  // hPa -> Pa
            a.humidity = env.humidity.at(t);
            return a;
        });
    }

    // Clocks of the world: the oscillator's steps, the receiver, the truth.
    engine_.at(osc_->nextUpdate(), [this] { oscillatorStep(); });
    scheduleReceiver();
    engine_.at(0, [this] { second(0); });
    applyTimeline();
}

void WorldRig::bindBusPin(PinId pin, I2cBus& bus, I2cLine line) {
    // chipPins_ owns the pin object, while the board is given a bare pointer to it. That is why
    // the destructor binds these pins to nullptr.
    chipPins_.push_back(std::make_unique<I2cChipPin>(bus, line));
    board_.bindPin(pin, chipPins_.back().get(), Board::kGpioWriteCycles);
}

WorldRig::~WorldRig() {
    // The chip's pins release their lines as it powers off: the buses must
    // still be there for that.
    board_.powerOff();
    for (PinId pin : {kLcdScl, kLcdSda, kSensorScl, kSensorSda}) board_.bindPin(pin, nullptr);
    board_.unwatchPin(kLocalPulse, pulseWatch_);
    board_.onI2s({});
    board_.onUartTx(kReceiverUart, {});
    board_.setReference(nullptr);
    if (rxEvent_ != 0) engine_.cancel(rxEvent_);
}

void WorldRig::oscillatorStep() {
    const TruePs t = engine_.now();
    // Both oscillators move to the present before the board is told, so the frequency it reads on
    // referenceChanged is the new one. The next step is asked for last, as it depends on the state
    // just reached.
    osc_->advanceTo(t);
    twin_->advanceTo(t);
    board_.referenceChanged();
    engine_.at(osc_->nextUpdate(), [this] { oscillatorStep(); });
}

void WorldRig::scheduleReceiver() {
    const TruePs next = rx_->nextEventTime();
    // At most one receiver event is pending. An event already queued for the right time is kept;
    // otherwise it is cancelled and replaced. INT64_MAX means that nothing is due, and rxEvent_ is
    // then 0, the mark for no event.
    if (next == rxEventAt_ && rxEvent_ != 0) return;
    if (rxEvent_ != 0) engine_.cancel(rxEvent_);
    rxEventAt_ = next;
    rxEvent_ = next == INT64_MAX ? 0 : engine_.at(next, [this] { receiverStep(); });
}

void WorldRig::receiverStep() {
    // The event that called this has fired, so its id is forgotten first; scheduleReceiver would
    // otherwise try to cancel it, or take it for one still pending.
    rxEvent_ = 0;
    rxEventAt_ = -1;
    rx_->advanceTo(engine_.now(), *rxSink_);
    scheduleReceiver();
}

void WorldRig::second(int64_t k) {
    truth_->onSecond(k);
    // Records are taken out even when no truthSink_ is set; they are then dropped.
    while (auto rec = truth_->takeReady(engine_.now())) {
        if (truthSink_) truthSink_(*rec);
    }
    // The time is computed from the second's number and not added to the present, so no error
    // builds up: second 4 queues second 5 at exactly 5 * kPsPerSecond.
    engine_.at((k + 1) * kPsPerSecond, [this, k] { second(k + 1); });
}

double WorldRig::meanError(TruePs from, TruePs to) const {
    // An empty or reversed interval has no mean, so the momentary error is returned; this also
    // keeps the divisor below from being zero.
    if (to <= from) return osc_->fractionalError();
    try {
        // Phase gained over the interval divided by its length in seconds (TruePs counts
        // picoseconds). A gain of 5e-9 s over 10 s, or 1e13 ps, gives 5e-10. If phaseSeconds
        // rejects either end with invalid_argument, the momentary error stands in.
        return static_cast<double>((osc_->phaseSeconds(to) - osc_->phaseSeconds(from)) /
                                   (static_cast<long double>(to - from) * 1e-12L));
    } catch (const std::invalid_argument&) {
        return osc_->fractionalError();
    }
}

// The same calculation as meanError, made on the unsteered twin, so the two results for one
// interval can be compared directly.
double WorldRig::freeRunningMeanError(TruePs from, TruePs to) const {
    if (to <= from) return twin_->fractionalError();
    try {
        return static_cast<double>((twin_->phaseSeconds(to) - twin_->phaseSeconds(from)) /
                                   (static_cast<long double>(to - from) * 1e-12L));
    } catch (const std::invalid_argument&) {
        return twin_->fractionalError();
    }
}

// The timeline events that concern the board itself.
void WorldRig::applyTimeline() {
    for (const world::TimelineEvent& e : scenario_.timeline) {
        const TruePs at = seconds(e.at);
        const TruePs end = seconds(e.end());
        switch (e.kind) {
            case world::EventKind::ReferenceAbsent:
                engine_.at(at, [this] {
                    // The switch is set before the board is notified, because present() must
                    // already give the new answer when the board asks.
                    reference_->setPresent(false);
                    board_.referenceChanged();
                });
                engine_.at(end, [this] {
                    reference_->setPresent(true);
                    board_.referenceChanged();
                });
                break;
            case world::EventKind::PowerCycle:
                engine_.at(at, [this] { board_.powerOff(); });
                engine_.at(end, [this] { board_.powerOn(); });
                break;
            case world::EventKind::CoreHold:
                // A chip that is off at that moment has nothing to hold.
                engine_.at(at, [this, d = end - at] { board_.holdCore(d); });
                break;
            case world::EventKind::WireLow: {
                I2cBus* bus = e.bus == world::BusName::Lcd ? lcdBus_.get() : sensorBus_.get();
                if (bus == nullptr) break;  // no LCD, no bus
                const I2cLine line = e.wire == world::BusWire::Scl ? I2cLine::Scl : I2cLine::Sda;
                // A driver of its own, like a solder bridge to ground.
                const I2cBus::DriverId id = bus->addDriver("short");
                engine_.at(at, [bus, line, id] { bus->drive(line, id, true); });
                engine_.at(end, [bus, line, id] { bus->drive(line, id, false); });
                break;
            }
            case world::EventKind::LcdVanish:
            case world::EventKind::SensorVanish: {
                const bool lcd = e.kind == world::EventKind::LcdVanish;
                engine_.at(at, [this, lcd] { setDevicePresent(lcd, false); });
                // A duration of zero means the device stays away for good, so no return is queued.
                if (e.duration > 0) engine_.at(end, [this, lcd] { setDevicePresent(lcd, true); });
                break;
            }
            default:
                break;  // the oscillator and the receiver take their own
        }
    }
}

// A device leaves (or rejoins) its bus: unplugged, it lets go of the lines
// and answers nothing; plugged back, it starts again from power-up.
void WorldRig::setDevicePresent(bool lcd, bool present) {
    // On the LCD side the device on the bus is the expander, not the module as a whole. The result
    // is null when the scenario fitted no such device, and the event then has no effect.
    I2cDevice* dev = lcd ? static_cast<I2cDevice*>(lcd_ ? &lcd_->expander() : nullptr) : sensor_.get();
    // A device already in the wanted state is left alone, so a repeated return does not restart it
    // from power-up.
    if (dev == nullptr || dev->connected() == present) return;
    dev->connect(present);
    if (present) {
        if (lcd) {
            lcd_->powerOn();
        } else {
            sensor_->powerOn();
        }
    }
}

bool WorldRig::referencePresent() const { return reference_->present(); }

}  // namespace sim::rig
