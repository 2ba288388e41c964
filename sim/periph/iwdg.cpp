// Independent watchdog on its own clock, the LSI RC oscillator
// (HostPort::lsiHz, which the board may set off its nominal 32 kHz).
//
// KR: 0xCCCC starts it (for good; the LSI is forced on), 0xAAAA reloads the
// counter, 0x5555 opens PR and RLR to writes, any other key closes them.
// The counter runs down from the reload value at LSI / prescaler; reaching
// 0 resets the chip, (RL + 1) x prescaler / LSI after a reload.  A new PR
// or RLR crosses into the LSI domain: SR shows PVU / RVU for five LSI
// periods, writes to the register meanwhile are ignored, and the counter
// takes the new value at its next reload once the update is done.
//
// Time is true time (the LSI does not follow the disciplined oscillator):
// the expiry is a true-time deadline, moved by every reload.  One event is
// kept pending at a time and re-armed when it finds the deadline moved,
// so a refresh every few milliseconds costs no event traffic.

#include <cmath>
#include <cstring>

#include "hal_host.h"
#include "stm32f4xx.h"

IWDG_TypeDef hostIWDG;

namespace halhost {
namespace {

const char* const kIwdgNames[] = {"KR", "PR", "RLR", "SR"};
hwreg::BlockName iwdgName{"IWDG", &hostIWDG, sizeof hostIWDG, kIwdgNames, 4};

// An update of PR or RLR takes this many LSI periods to reach the counter.
constexpr double kUpdateLsiPeriods = 5.0;

struct Watchdog {
    bool running = false;
    bool writable = false;          // after 0x5555, until another key
    uint32_t prescaler = 0;         // PR and RL as the counter uses them
    uint32_t reload = 0xFFF;
    simport::TruePs prDone = 0;     // an update in progress completes then
    simport::TruePs rlrDone = 0;
    simport::TruePs deadline = 0;
    simport::EventId event = 0;
};
Watchdog dog;

void reset() {
    std::memset(static_cast<void*>(&hostIWDG), 0, sizeof hostIWDG);
    hostIWDG.RLR.bits = 0xFFFu;
    dog = Watchdog{};
}
ModelReset iwdgReset{&reset};

double lsiHz() {
    const double lsi = port().lsiHz();
    return lsi > 0 ? lsi : 32000.0;
}

simport::TruePs lsiPeriods(double periods) {
    return static_cast<simport::TruePs>(std::llround(periods / lsiHz() * static_cast<double>(simport::kPsPerSecond)));
}

// The values the counter takes at a reload: those whose update is done.
void takeUpdates() {
    const simport::TruePs now = port().now();
    if (now >= dog.prDone) dog.prescaler = hostIWDG.PR.bits & IWDG_PR_PR;
    if (now >= dog.rlrDone) dog.reload = hostIWDG.RLR.bits & IWDG_RLR_RL;
}

// From a reload to the reset: RL + 1 counts of LSI / (4 << PR).
simport::TruePs periodPs() {
    const uint32_t pr = dog.prescaler > 6 ? 6 : dog.prescaler;
    return lsiPeriods(static_cast<double>(dog.reload + 1u) * static_cast<double>(4u << pr));
}

void expiry(void*);

void arm(simport::TruePs when) { dog.event = port().atTime(when, &expiry, nullptr); }

void expiry(void*) {
    dog.event = 0;
    if (!dog.running) return;
    if (port().now() < dog.deadline) {
        arm(dog.deadline);  // reloaded meanwhile
        return;
    }
    port().requestReset(simport::ResetCause::Watchdog);
}

void reloadCounter() {
    takeUpdates();
    dog.deadline = port().now() + periodPs();
    if (dog.event == 0) arm(dog.deadline);
}

bool updating(simport::TruePs done) { return port().now() < done; }

}  // namespace
}  // namespace halhost

namespace hwreg {

using halhost::dog;

uint32_t iwdgKrRead(const volatile uint32_t&, uint32_t) { return 0u; }  // write-only

void iwdgKrWrite(volatile uint32_t&, uint32_t value) {
    const uint32_t key = value & 0xFFFFu;
    dog.writable = key == IWDG_KEY_WRITE_ACCESS_ENABLE;
    if (key == IWDG_KEY_ENABLE) {
        hostRCC.CSR.bits |= RCC_CSR_LSION | RCC_CSR_LSIRDY;
        dog.running = true;
        halhost::reloadCounter();
    } else if (key == IWDG_KEY_RELOAD && dog.running) {
        halhost::reloadCounter();
    }
}

void iwdgPrWrite(volatile uint32_t& reg, uint32_t value) {
    if (!dog.writable || halhost::updating(dog.prDone)) return;
    reg = value & IWDG_PR_PR;
    dog.prDone = halhost::port().now() + halhost::lsiPeriods(halhost::kUpdateLsiPeriods);
}

void iwdgRlrWrite(volatile uint32_t& reg, uint32_t value) {
    if (!dog.writable || halhost::updating(dog.rlrDone)) return;
    reg = value & IWDG_RLR_RL;
    dog.rlrDone = halhost::port().now() + halhost::lsiPeriods(halhost::kUpdateLsiPeriods);
}

uint32_t iwdgSrRead(const volatile uint32_t&, uint32_t mask) {
    uint32_t sr = 0;
    if (halhost::updating(dog.prDone)) sr |= IWDG_SR_PVU;
    if (halhost::updating(dog.rlrDone)) sr |= IWDG_SR_RVU;
    return sr & mask;
}

void iwdgSrWrite(volatile uint32_t&, uint32_t) {}  // read-only

}  // namespace hwreg
