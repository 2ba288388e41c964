// Independent watchdog: started first (from then on it runs from the reset
// values until the new ones are in), then prescaler and reload, then the
// first reload once both updates have reached the watchdog's clock domain.

#include "hal_wait.h"
#include "stm32f4xx_hal.h"

namespace {
// Longest PR/RLR update (a few LSI periods at the slowest LSI) with margin.
constexpr uint32_t kUpdateTimeoutMs = 48u;
}  // namespace

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
    if (hiwdg->Init.Prescaler > IWDG_PR_PR || hiwdg->Init.Reload > IWDG_RLR_RL) return HAL_ERROR;
    IWDG_TypeDef* iwdg = hiwdg->Instance;
    iwdg->KR = IWDG_KEY_ENABLE;
    iwdg->KR = IWDG_KEY_WRITE_ACCESS_ENABLE;
    iwdg->PR = hiwdg->Init.Prescaler;
    iwdg->RLR = hiwdg->Init.Reload;
    const uint32_t start = HAL_GetTick();
    if (!hal::waitFor([iwdg] { return (iwdg->SR & (IWDG_SR_PVU | IWDG_SR_RVU)) == 0u; }, start, kUpdateTimeoutMs)) {
        return HAL_TIMEOUT;
    }
    iwdg->KR = IWDG_KEY_RELOAD;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef* hiwdg) {
    if (hiwdg == nullptr || hiwdg->Instance == nullptr) return HAL_ERROR;
    hiwdg->Instance->KR = IWDG_KEY_RELOAD;
    return HAL_OK;
}
