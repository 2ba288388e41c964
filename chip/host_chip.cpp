/*
 * Passes the board's calls on to the kernel, the core and the peripheral models. Those are reached
 * through global functions, so one chip exists at a time, held in `chip`, and its lifetime is that
 * of the runtime.
 */
#include "host_chip.h"

#include "FreeRTOS.h"
#include "hal_host.h"
#include "runtime.h"

namespace host {

namespace {

class HostChip final : public simport::ChipPort {
public:
    HostChip(simport::HostPort& port, void (*resetEntry)(void)) : port_(port), resetEntry_(resetEntry) {
        createRuntime(port);
    }
    ~HostChip() override { destroyRuntime(); }

    void powerOn(simport::ResetCause cause) override {
        // The models are reset before the boot, so the reset entry does not meet peripheral state
        // from the previous run.
        halhost::resetModels(port_, cause);
        runtime()->kernel.boot(resetEntry_);
    }

    simport::Cycles run() override { return runtime()->kernel.run(); }

    void pinChanged(simport::PinId pin, bool level) override { halhost::pinChanged(pin, level); }

    void uartRx(uint8_t uart, uint8_t byte) override { halhost::usartReceive(uart, byte); }

    void hold(simport::Cycles cycles) override { runtime()->core.holdUntil(port_.cycles() + cycles); }

    void probe(simport::ChipProbe& out) const override {
        out = simport::ChipProbe{};
        out.heapFree = xPortGetFreeHeapSize();
        out.heapMinFree = xPortGetMinimumEverFreeHeapSize();
        for (TaskHandle_t t = runtime()->kernel.sched.firstTask(); t != nullptr; t = t->allNext) {
            if (out.tasks == simport::ChipProbe::kMaxTasks) break;
            const char* name = t->name != nullptr ? t->name : "";
            // Stops one short of the array, so a long name is cut and the last byte stays as the
            // reset of `out` left it.
            for (size_t i = 0; i + 1 < sizeof out.taskName[0] && name[i] != '\0'; ++i) {
                out.taskName[out.tasks][i] = name[i];
            }
            out.taskRuns[out.tasks] = t->runs;
            ++out.tasks;
        }
    }

private:
    simport::HostPort& port_;
    void (*resetEntry_)(void);
};

HostChip* chip = nullptr;

// Unloading an image destroys its chip (fibers, stacks, heap bookkeeping).
struct UnloadGuard {
    ~UnloadGuard() { destroyHostChip(); }
} unloadGuard;

}  // namespace

simport::ChipPort* createHostChip(simport::HostPort& port, void (*resetEntry)(void)) {
    // The old chip goes first: its destructor calls destroyRuntime(), which must not hit the new
    // chip's runtime.
    destroyHostChip();
    chip = new HostChip(port, resetEntry);
    return chip;
}

void destroyHostChip() {
    delete chip;
    // Cleared so that a later call, such as the one from unloadGuard, deletes nothing twice.
    chip = nullptr;
}

}  // namespace host
