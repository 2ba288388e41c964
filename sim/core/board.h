// The simulated board: the chip's clocks, its pins and nets, the serial
// lines, the trace port and the DAC streams, and the chip's power and reset.
// It is the host side of the seam (simport::HostPort); world models attach
// to it through pins, byte sinks and clock sources, never to the firmware.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "sim/chip_port.h"
#include "sim/pin_peer.h"

namespace sim {

using simport::PinId;

// Where the chip image comes from: a shared object loaded afresh at every
// power-up (so every firmware global restarts), or an in-process chip for
// tests of the platform layer.
class ChipImage {
public:
    virtual ~ChipImage() = default;
    virtual simport::ChipPort* load(simport::HostPort& host, std::string& error) = 0;
    virtual void unload() = 0;
    // Test face: a global of the loaded image by its symbol name.
    virtual void* symbol(const char* name) { (void)name; return nullptr; }
};

// dlopen()s the image at `path` at every load.
std::unique_ptr<ChipImage> sharedObjectImage(std::string path);

// The 10 MHz reference seen at the chip's clock input.
class ReferenceClock {
public:
    virtual ~ReferenceClock() = default;
    virtual bool present() const = 0;
    virtual double frequencyHz() const = 0;
};

// An exact or constant-offset reference that can be pulled linearly.
class SimpleReference : public ReferenceClock {
public:
    explicit SimpleReference(double hz = 10e6) : hz_(hz) {}
    bool present() const override { return present_; }
    double frequencyHz() const override { return hz_; }
    void setFrequency(double hz) { hz_ = hz; }
    void setPresent(bool p) { present_ = p; }

private:
    double hz_;
    bool present_ = true;
};

class Board final : public simport::HostPort {
public:
    explicit Board(Engine& engine);
    ~Board();

    Engine& engine() { return engine_; }

    // ---- set-up (world side)
    // nullptr: back to the board's own exact reference.
    void setReference(ReferenceClock* ref) { reference_ = ref != nullptr ? ref : &defaultReference_; }
    // The reference changed frequency or presence: re-derive the core rate.
    void referenceChanged();
    void setHsiHz(double hz) { hsiHz_ = hz; }
    void setLsiHz(double hz) { lsiHz_ = hz; }

    // A pin whose level is decided elsewhere (a bus line): the chip's drive
    // goes to the peer, reads come from it.  The peer must stay until it is
    // unbound (nullptr).  `writeCycles`: what each change the chip makes on
    // the pin costs the core (see kGpioWriteCycles).  A peer that is a
    // driver of a wired-AND net (PinPeer::bindNet) is handed to the chip's
    // GPIO model as a binding for as long as nothing else hears the pin.
    void bindPin(PinId pin, PinPeer* peer, simport::Cycles writeCycles = 0);
    // Task code runs in zero simulated time, but on the chip a pin write
    // through the HAL takes some core cycles: the nine instructions from the
    // caller's argument loads through the call of the bus's pin function,
    // its tail call of the HAL write, the state test and the store to the
    // set/reset register, counted without pipeline refills (with them it is
    // some 18).  A bit-banged pin is charged this much before each change
    // reaches the wire, so that two writes in a row are as far apart as on
    // the chip.  Writes that leave the pin as it was are not seen here and
    // not charged, nor is a write when an event is due within those cycles:
    // the wire then shows the edges closer than the chip makes them.
    static constexpr simport::Cycles kGpioWriteCycles = 14;
    // A board trace from one chip pin to another (output to input).
    void wire(PinId from, PinId to);
    // The world drives an input pin (PPS, a switch).
    void driveInput(PinId pin, bool level);
    // Watches a pin's level as the chip drives it (LED, probes).  The id
    // lets the watcher go again (before whatever it calls goes away).
    using WatchId = uint32_t;
    WatchId watchPin(PinId pin, std::function<void(TruePs, bool)> fn);
    void unwatchPin(PinId pin, WatchId id);
    bool levelOf(PinId pin) const { return pinLevel(pin); }

    void onUartTx(uint8_t uart, std::function<void(TruePs, uint8_t)> fn);
    void onTrace(std::function<void(TruePs, uint8_t)> fn) { trace_ = std::move(fn); }
    void onI2s(std::function<void(TruePs, uint8_t i2s, const uint16_t*, size_t)> fn) { i2s_ = std::move(fn); }
    void onDiagnostic(std::function<void(TruePs, const std::string&)> fn) { diagnostic_ = std::move(fn); }
    void onReset(std::function<void(TruePs, simport::ResetCause)> fn) { resetHook_ = std::move(fn); }

    // ---- the chip
    void setImage(std::unique_ptr<ChipImage> image) { image_ = std::move(image); }
    bool powerOn();   // loads the image and starts it; false with error()
    // The next powerOn() reaches the chip `delay` later (a supply that comes
    // up at some instant within the second): powerOn() then only checks that
    // there is an image, and a load that fails later is reported as a
    // diagnostic.  Used once; a powerOff() meanwhile calls it off.
    void setPowerUpDelay(TruePs delay) { powerUpDelay_ = delay; }
    void powerOff();  // the chip loses power: image unloaded
    bool powered() const { return chip_ != nullptr; }
    ChipImage* image() { return image_.get(); }
    const std::string& error() const { return error_; }
    // Holds the powered chip's core with interrupts masked for `duration`
    // (see ChipPort::hold): false when there is no chip or no core clock.
    bool holdCore(TruePs duration);
    // A look inside the powered chip (false when there is none).
    bool probeChip(simport::ChipProbe& out) const {
        if (chip_ == nullptr) return false;
        chip_->probe(out);
        return true;
    }
    // Byte arriving at the chip's UART receiver (its stop bit).
    void uartToChip(uint8_t uart, uint8_t byte);
    unsigned resets() const { return resets_; }
    unsigned powerUps() const { return powerUps_; }

    // ---- HostPort
    TruePs now() const override { return engine_.now(); }
    simport::Cycles cycles() const override { return engine_.cycles(); }
    double cycleFraction() const override { return engine_.cycleFraction(); }
    simport::EventId atCycle(simport::Cycles when, simport::EventFn fn, void* ctx) override;
    simport::EventId atTime(TruePs when, simport::EventFn fn, void* ctx) override;
    void cancel(simport::EventId id) override { engine_.cancel(id); }
    bool advanceBy(simport::Cycles cycles) override { return engine_.advanceBy(cycles); }
    simport::QuietAdvance& quietAdvance() override { return engine_.quietAdvance(); }
    bool referencePresent() const override;
    void selectCoreClock(simport::CoreClock source, double multiplier) override;
    double lsiHz() const override { return lsiHz_; }
    void pinDrive(PinId pin, simport::Drive mode, bool level) override;
    bool pinLevel(PinId pin) const override;
    void listenPin(PinId pin) override;
    const simport::PinNet* pinNet(PinId pin) override { return &pins_[pin].net; }
    void uartTx(uint8_t uart, uint8_t byte) override;
    void traceByte(uint8_t byte) override;
    void i2sSamples(uint8_t i2s, const uint16_t* halfwords, size_t count) override;
    bool fireNextChipEvent() override;
    NextStep fireNextChipEventOrWake(simport::Cycles wake) override;
    void requestReset(simport::ResetCause cause) override;
    void diagnostic(const char* text) override;

private:
    struct Pin {
        simport::Drive mode = simport::Drive::Input;
        bool out = false;
        std::optional<bool> input;  // driven by the world
        PinPeer* peer = nullptr;
        simport::Cycles writeCycles = 0;
        std::vector<PinId> wiredTo;
        int wiredFrom = -1;  // the pin whose trace reaches this one
        std::vector<std::pair<WatchId, std::function<void(TruePs, bool)>>> watchers;
        bool lastLevel = false;
        bool chipListens = false;
        // The peer filled in net's half of a binding (PinPeer::bindNet).
        bool netBound = false;
        // The binding the chip's GPIO model drives the net through while it
        // is live (`out` is then brought up to date when it stops).
        simport::PinNet net;
        // Someone hears of this pin's changes: a watcher, a trace to another
        // pin, the chip; lastLevel is kept only then.
        bool heard() const { return chipListens || !watchers.empty() || !wiredTo.empty(); }
    };
    // Whether the chip may drive `pin` through its binding now.
    void refreshNet(PinId pin);
    void refreshNets();
    static void setNetLive(Pin& p, bool live);
    void afterEvent();
    void runCore();
    void applyCoreRate();
    void levelMaybeChanged(PinId pin);
    void doReset(simport::ResetCause cause);
    bool startChip();
    void forgetChipListeners();

    Engine& engine_;
    std::array<Pin, 128> pins_{};
    ReferenceClock* reference_ = nullptr;
    SimpleReference defaultReference_;
    double hsiHz_ = 16e6;
    double lsiHz_ = 32000.0;
    simport::CoreClock coreSource_ = simport::CoreClock::Hsi;
    double coreMultiplier_ = 1.0;
    std::unique_ptr<ChipImage> image_;
    simport::ChipPort* chip_ = nullptr;
    bool inCore_ = false;
    // The core runs in afterEvent, so that the loop goes on when it ends.
    bool runInTrip_ = false;
    // A chip event the chip asked for (fireNextChipEvent) is firing.
    bool firingForChip_ = false;
    std::optional<simport::ResetCause> pendingReset_;
    WatchId nextWatch_ = 1;
    std::string error_;
    unsigned resets_ = 0;
    unsigned powerUps_ = 0;
    TruePs powerUpDelay_ = 0;
    EventId pendingPowerUp_ = 0;
    std::array<std::function<void(TruePs, uint8_t)>, 8> uartTx_{};
    std::function<void(TruePs, uint8_t)> trace_;
    std::function<void(TruePs, uint8_t, const uint16_t*, size_t)> i2s_;
    std::function<void(TruePs, const std::string&)> diagnostic_;
    std::function<void(TruePs, simport::ResetCause)> resetHook_;
};

}  // namespace sim
