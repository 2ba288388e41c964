// Independent watchdog on its own clock, the LSI RC oscillator
// (HostPort::lsiHz, which the board may set off its nominal 32 kHz).
//
// Once started it cannot be stopped.  Its counter runs down from the reload
// value at LSI / prescaler; a refresh reloads it; reaching 0 resets the
// chip.  It keeps counting while the core is stuck, which is the point.
// Time is true time (the LSI does not follow the disciplined oscillator):
// the expiry is a true-time deadline, moved by every refresh.  One event
// is kept pending at a time and re-armed when it finds the deadline moved,
// so a refresh every few milliseconds costs no event traffic.

#include <cmath>

#include "hal_host.h"

IWDG_TypeDef hostIWDG;

namespace halhost {
namespace {

constexpr uint32_t kKeyStart = 0xCCCC;
constexpr uint32_t kKeyRefresh = 0xAAAA;
constexpr uint32_t kKeyAccess = 0x5555;

struct Watchdog {
    bool running = false;
    simport::TruePs deadline = 0;
    simport::EventId event = 0;
};
Watchdog dog;

void reset() {
    hostIWDG = IWDG_TypeDef{};
    hostIWDG.RLR = 0xFFF;
    dog = Watchdog{};
}
ModelReset iwdgReset{&reset};

// Time from a reload to expiry: RLR counts of LSI / (4 << PR).
simport::TruePs periodPs() {
    const double lsi = port().lsiHz();
    const uint32_t pr = hostIWDG.PR & 7u;
    const double divider = static_cast<double>(4u << (pr > 6 ? 6 : pr));
    const double seconds = static_cast<double>(hostIWDG.RLR & 0xFFFu) * divider / (lsi > 0 ? lsi : 32000.0);
    return static_cast<simport::TruePs>(std::llround(seconds * static_cast<double>(simport::kPsPerSecond)));
}

void expiry(void*);

void arm(simport::TruePs when) { dog.event = port().atTime(when, &expiry, nullptr); }

void expiry(void*) {
    dog.event = 0;
    if (!dog.running) return;
    if (port().now() < dog.deadline) {
        arm(dog.deadline);  // refreshed meanwhile
        return;
    }
    port().requestReset(simport::ResetCause::Watchdog);
}

void reload() {
    dog.deadline = port().now() + periodPs();
    if (dog.event == 0) {
        arm(dog.deadline);
    }
}

void writeKey(uint32_t key) {
    hostIWDG.KR = key;
    if (key == kKeyStart) {
        dog.running = true;
        reload();
    } else if (key == kKeyRefresh && dog.running) {
        reload();
    }
}

}  // namespace
}  // namespace halhost

using namespace halhost;

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
    writeKey(kKeyStart);
    writeKey(kKeyAccess);
    hiwdg->Instance->PR = hiwdg->Init.Prescaler & 7u;
    hiwdg->Instance->RLR = hiwdg->Init.Reload & 0xFFFu;
    // The prescaler and reload updates (SR PVU, RVU) complete at once here.
    hiwdg->Instance->SR = 0;
    writeKey(kKeyRefresh);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
    writeKey(kKeyRefresh);
    return HAL_OK;
}
