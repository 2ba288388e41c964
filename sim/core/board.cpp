#include "board.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

// ---------------------------------------------------------------- chip image

namespace {

class SharedObjectImage final : public ChipImage {
public:
    explicit SharedObjectImage(std::string path) : path_(std::move(path)) {}
    ~SharedObjectImage() override { unload(); }

    simport::ChipPort* load(simport::HostPort& host, std::string& error) override {
        unload();
        // RTLD_LOCAL keeps the image's symbols (its main, its printf) out of
        // the simulator's namespace; the image binds to its own definitions.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* e = dlerror();
            error = "cannot load chip image " + path_ + ": " + (e ? e : "unknown error");
            return nullptr;
        }
        auto create = reinterpret_cast<simport::ChipPort* (*)(simport::HostPort*)>(
            dlsym(handle_, "gpsdo_chip_create"));
        if (create == nullptr) {
            error = "chip image " + path_ + " has no gpsdo_chip_create";
            unload();
            return nullptr;
        }
        return create(&host);
    }

    void* symbol(const char* name) override { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

    void unload() override {
        if (handle_ != nullptr) {
            dlclose(handle_);
            handle_ = nullptr;
        }
    }

private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<ChipImage> sharedObjectImage(std::string path) {
    return std::make_unique<SharedObjectImage>(std::move(path));
}

// ---------------------------------------------------------------- board

namespace {
constexpr bool kNeverCharged = false;  // the charge flag of a pin whose writes cost nothing
// The rough look of a binding whose net's owner stamps its edges itself: no
// lazy cycle is at or below its last cycle (a charged write's cycle is at
// least its charge), so the chip never stamps for it.
constexpr simport::RoughClock kOwnerStamps{};
}  // namespace

Board::Board(Engine& engine) : engine_(engine), reference_(&defaultReference_) {
    engine_.setAfterEvent([](void* board) { static_cast<Board*>(board)->afterEvent(); }, this);
    for (Pin& p : pins_) {
        p.net.charging = &kNeverCharged;  // bindPin sets it
        p.net.quiet = &engine_.quietAdvance();
    }
}

Board::~Board() {
    engine_.setAfterEvent(nullptr, nullptr);
    powerOff();
}

void Board::referenceChanged() {
    if (chip_ != nullptr) applyCoreRate();
}

bool Board::referencePresent() const { return reference_ != nullptr && reference_->present(); }

void Board::applyCoreRate() {
    double hz = 0.0;
    if (coreSource_ == simport::CoreClock::Hsi) {
        hz = hsiHz_ * coreMultiplier_;
    } else if (referencePresent()) {
        hz = reference_->frequencyHz() * coreMultiplier_;
    }
    if (hz != engine_.coreRate()) engine_.setCoreRate(hz);
}

void Board::selectCoreClock(simport::CoreClock source, double multiplier) {
    coreSource_ = source;
    coreMultiplier_ = multiplier;
    applyCoreRate();
}

simport::EventId Board::atCycle(simport::Cycles when, simport::EventFn fn, void* ctx) {
    return engine_.atCycle(when, fn, ctx);
}

simport::EventId Board::atTime(TruePs when, simport::EventFn fn, void* ctx) {
    return engine_.atTimeForChip(when, fn, ctx);
}

// ---- pins

// A pin bound to a wired-AND net is driven by the chip's GPIO model through
// the pin's PinNet, skipping pinDrive, the peer and the bus's drive(): the
// model does what those would (see simport::PinNet), and the board's record
// of the pin (mode, out) stays what pinDrive would have made it.  What the
// binding leaves out is levelMaybeChanged, which does nothing for a pin no
// one hears; so the binding is live only while nobody does, and every way
// of starting to hear a pin (watchPin, wire, the chip's listenPin) takes it
// back before its first change can be missed.  It is also off while no
// image is loaded, so a binding the image kept from before is never used.
void Board::refreshNet(PinId pin) {
    Pin& p = pins_[pin];
    setNetLive(p, chip_ != nullptr && p.netBound && !p.heard());
}

// While the binding is live the chip keeps the pin's latch level only in its
// driver bit (set while it pulls), and the board's `out` is left behind; it
// is brought up to date when the binding stops, before pinDrive compares
// with it again.  The chip drives through the binding only a pin that is an
// output, so the bit is the level exactly then.
void Board::setNetLive(Pin& p, bool live) {
    if (p.net.live && !live && p.mode != simport::Drive::Input) p.out = (*p.net.lowMask & p.net.bit) == 0;
    p.net.live = live;
}

void Board::refreshNets() {
    for (PinId pin = 0; pin < pins_.size(); ++pin) refreshNet(pin);
}

void Board::bindPin(PinId pin, PinPeer* peer, simport::Cycles writeCycles) {
    Pin& p = pins_[pin];
    p.peer = peer;
    p.writeCycles = writeCycles;
    setNetLive(p, false);
    simport::PinNet& net = p.net;
    net.writeCycles = writeCycles;
    // A pin whose writes cost nothing is never charged: its binding points
    // at a flag that stays false, so the chip tests one flag, not two.
    net.charging = writeCycles != 0 ? &inCore_ : &kNeverCharged;
    net.lowMask = nullptr;
    net.rise = nullptr;
    net.fall = nullptr;
    net.ctx = nullptr;
    net.rough = &kOwnerStamps;
    net.riseAt = nullptr;
    net.fallAt = nullptr;
    p.netBound = peer != nullptr && peer->bindNet(net, engine_, engine_.roughClock());
    refreshNet(pin);
}

void Board::wire(PinId from, PinId to) {
    if (!pins_[from].heard()) pins_[from].lastLevel = pinLevel(from);
    pins_[from].wiredTo.push_back(to);
    pins_[to].wiredFrom = from;
    refreshNet(from);
}

Board::WatchId Board::watchPin(PinId pin, std::function<void(TruePs, bool)> fn) {
    if (!pins_[pin].heard()) pins_[pin].lastLevel = pinLevel(pin);
    const WatchId id = nextWatch_++;
    pins_[pin].watchers.emplace_back(id, std::move(fn));
    refreshNet(pin);
    return id;
}

void Board::unwatchPin(PinId pin, WatchId id) {
    auto& w = pins_[pin].watchers;
    w.erase(std::remove_if(w.begin(), w.end(), [id](const auto& e) { return e.first == id; }), w.end());
    refreshNet(pin);
}

void Board::listenPin(PinId pin) {
    if (!pins_[pin].heard()) pins_[pin].lastLevel = pinLevel(pin);
    pins_[pin].chipListens = true;
    refreshNet(pin);
}

void Board::forgetChipListeners() {
    for (Pin& p : pins_) p.chipListens = false;
    refreshNets();
}

bool Board::pinLevel(PinId pin) const {
    const Pin& p = pins_[pin];
    if (p.peer != nullptr) return p.peer->level();
    if (p.input.has_value()) return *p.input;
    switch (p.mode) {
        case simport::Drive::PushPull:
            return p.out;
        case simport::Drive::OpenDrain:
            return p.out;  // released: the board's pull-up
        case simport::Drive::Input:
            break;
    }
    // An undriven input wired from another pin follows that pin.
    return p.wiredFrom >= 0 ? pinLevel(static_cast<PinId>(p.wiredFrom)) : false;
}

void Board::levelMaybeChanged(PinId pin) {
    Pin& p = pins_[pin];
    if (!p.heard()) return;
    const bool level = pinLevel(pin);
    if (level == p.lastLevel) return;
    p.lastLevel = level;
    for (auto& w : p.watchers) w.second(engine_.now(), level);
    if (chip_ != nullptr && p.chipListens) chip_->pinChanged(pin, level);
    for (PinId dst : p.wiredTo) levelMaybeChanged(dst);
}

void Board::pinDrive(PinId pin, simport::Drive mode, bool level) {
    Pin& p = pins_[pin];
    if (p.mode == mode && p.out == level) return;  // the pin already does this
    p.mode = mode;
    p.out = level;
    if (p.writeCycles != 0 && inCore_) engine_.advanceBy(p.writeCycles);
    if (p.peer != nullptr) p.peer->chipDrives(mode, level);
    if (p.heard()) levelMaybeChanged(pin);
}

void Board::driveInput(PinId pin, bool level) {
    pins_[pin].input = level;
    levelMaybeChanged(pin);
    if (chip_ != nullptr && !inCore_) runCore();
}

// ---- byte streams

void Board::onUartTx(uint8_t uart, std::function<void(TruePs, uint8_t)> fn) { uartTx_.at(uart) = std::move(fn); }

void Board::uartTx(uint8_t uart, uint8_t byte) {
    if (uart < uartTx_.size() && uartTx_[uart]) uartTx_[uart](engine_.now(), byte);
}

void Board::uartToChip(uint8_t uart, uint8_t byte) {
    if (chip_ == nullptr) return;
    chip_->uartRx(uart, byte);
    if (!inCore_) runCore();
}

bool Board::holdCore(TruePs duration) {
    if (chip_ == nullptr || engine_.coreRate() <= 0.0 || duration <= 0) return false;
    const double cycles = toSeconds(duration) * engine_.coreRate();
    chip_->hold(static_cast<simport::Cycles>(std::ceil(cycles)));
    if (!inCore_) runCore();
    return true;
}

void Board::traceByte(uint8_t byte) {
    if (trace_) trace_(engine_.now(), byte);
}

void Board::i2sSamples(uint8_t i2s, const uint16_t* halfwords, size_t count) {
    if (i2s_) i2s_(engine_.now(), i2s, halfwords, count);
}

void Board::diagnostic(const char* text) {
    if (diagnostic_) {
        diagnostic_(engine_.now(), text);
    } else {
        std::fprintf(stderr, "[%.6f s] chip: %s\n", toSeconds(engine_.now()), text);
    }
}

// ---- power and reset

bool Board::powerOn() {
    if (image_ == nullptr) {
        error_ = "no chip image";
        return false;
    }
    powerOff();
    if (powerUpDelay_ > 0) {
        const TruePs at = engine_.now() + powerUpDelay_;
        powerUpDelay_ = 0;
        pendingPowerUp_ = engine_.at(at, [this] {
            pendingPowerUp_ = 0;
            if (!startChip()) diagnostic(("the chip did not start: " + error_).c_str());
        });
        return true;
    }
    return startChip();
}

bool Board::startChip() {
    forgetChipListeners();
    engine_.restartCycleCount();
    coreSource_ = simport::CoreClock::Hsi;
    coreMultiplier_ = 1.0;
    applyCoreRate();
    chip_ = image_->load(*this, error_);
    if (chip_ == nullptr) return false;
    refreshNets();
    ++powerUps_;
    inCore_ = true;
    chip_->powerOn(powerUps_ == 1 ? simport::ResetCause::PowerOn : simport::ResetCause::PowerOn);
    inCore_ = false;
    runCore();
    return true;
}

void Board::powerOff() {
    if (pendingPowerUp_ != 0) {
        engine_.cancel(pendingPowerUp_);
        pendingPowerUp_ = 0;
    }
    if (chip_ == nullptr) return;
    chip_ = nullptr;
    refreshNets();
    engine_.dropChipEvents();
    engine_.setCoreWake(simport::kNever);
    image_->unload();
    // The chip's pins float once it is gone.
    for (PinId pin = 0; pin < pins_.size(); ++pin) {
        Pin& p = pins_[pin];
        if (p.mode != simport::Drive::Input) {
            p.mode = simport::Drive::Input;
            if (p.peer != nullptr) p.peer->chipDrives(simport::Drive::Input, true);
        }
    }
}

void Board::requestReset(simport::ResetCause cause) {
    if (!pendingReset_) pendingReset_ = cause;
}

void Board::doReset(simport::ResetCause cause) {
    ++resets_;
    if (resetHook_) resetHook_(engine_.now(), cause);
    chip_ = nullptr;
    refreshNets();
    engine_.dropChipEvents();
    engine_.setCoreWake(simport::kNever);
    image_->unload();
    forgetChipListeners();
    engine_.restartCycleCount();
    coreSource_ = simport::CoreClock::Hsi;
    coreMultiplier_ = 1.0;
    applyCoreRate();
    chip_ = image_->load(*this, error_);
    if (chip_ == nullptr) return;
    refreshNets();
    inCore_ = true;
    chip_->powerOn(cause);
    inCore_ = false;
}

void Board::runCore() {
    if (firingForChip_) {
        // The chip's code is on the stack below the event, waiting for it
        // to end: it cannot run again from inside it.  No world model does
        // this (each schedules what it does to the chip as an event).
        std::fprintf(stderr, "board: the chip was run from inside one of its own events\n");
        std::abort();
    }
    while (chip_ != nullptr) {
        inCore_ = true;
        const simport::Cycles wake = chip_->run();
        inCore_ = false;
        engine_.setCoreWake(wake);
        if (!pendingReset_) return;
        const simport::ResetCause cause = *pendingReset_;
        pendingReset_.reset();
        doReset(cause);
    }
}

// The core's run in afterEvent would end now with kNever: what afterEvent
// and the loop do next (the wake cleared, the reset looked for, the loop's
// next event) done from inside it, when that is a chip event; the event
// fires with the board as it is between runs (inCore_ clear: a pin write
// from it is not charged), and the chip then runs on as afterEvent would
// run it.  A pending reset or anything but a chip event: nothing changes,
// and the run ends as before.
bool Board::fireNextChipEvent() {
    if (!runInTrip_ || pendingReset_) return false;
    engine_.setCoreWake(simport::kNever);
    inCore_ = false;
    runInTrip_ = false;
    firingForChip_ = true;
    const bool fired = engine_.fireChipEventFromHook();
    firingForChip_ = false;
    runInTrip_ = true;
    inCore_ = true;
    return fired;
}

// The same for a run that would end with the core's wake at `wake`: the
// wake set as afterEvent sets it, then the loop's next step when that is a
// chip event on its cycle or the wake itself (after which afterEvent would
// run the chip, as the chip now does).
simport::HostPort::NextStep Board::fireNextChipEventOrWake(simport::Cycles wake) {
    if (!runInTrip_ || pendingReset_) return NextStep::None;
    engine_.setCoreWake(wake);
    inCore_ = false;
    runInTrip_ = false;
    firingForChip_ = true;
    const Engine::HookStep step = engine_.chipEventOrWakeFromHook();
    firingForChip_ = false;
    runInTrip_ = true;
    inCore_ = true;
    return step == Engine::HookStep::ChipEvent ? NextStep::ChipEvent
           : step == Engine::HookStep::Wake    ? NextStep::Wake
                                               : NextStep::None;
}

void Board::afterEvent() {
    // runCore's first turn, after every event: kept short (the reset and
    // what follows it are runCore's own, out of this path).
    if (chip_ == nullptr || inCore_) return;
    inCore_ = true;
    runInTrip_ = true;
    const simport::Cycles wake = chip_->run();
    runInTrip_ = false;
    inCore_ = false;
    engine_.setCoreWake(wake);
    if (!pendingReset_) [[likely]] return;
    const simport::ResetCause cause = *pendingReset_;
    pendingReset_.reset();
    doReset(cause);
    runCore();
}

}  // namespace sim
