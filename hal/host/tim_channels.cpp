// Timer channels: input capture (TIM2 channels 1 and 2, each with its DMA
// request) and PWM output (TIM3 channel 2 on PB5), and the HAL's capture
// DMA callbacks.
//
// A capture takes the counter at the edge: the core cycle count at the
// moment the input changed, plus the input synchroniser's fixed delay, in
// counts of the timer (TIM2: one count per core cycle at 100 MHz), modulo
// ARR + 1.  TIM2's counter is taken to run from its time-base
// initialisation; the firmware enables it before its first capture and
// never stops it, so that choice moves every timestamp by the same amount
// and no difference of two of them.
//
// A PWM output changes level at the counter's wrap and at the compare
// value, at exact cycle counts of the same clock, so the pulse it produces
// drifts against the world exactly as the oscillator does.

#include "core.h"
#include "dma_model.h"
#include "hal_host.h"
#include "tim_model.h"

namespace halhost {
namespace {

// Two core cycles of the input synchroniser before the capture latches.
constexpr Cycles kSyncCycles = 2;

// CCMR field of a channel (channels 1, 3 in the low byte, 2, 4 in the high).
volatile uint32_t& ccmrOf(TIM_TypeDef* r, uint32_t channel) {
    return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2 ? r->CCMR1 : r->CCMR2;
}
uint32_t ccmrShift(uint32_t channel) { return channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_4 ? 8u : 0u; }
volatile uint32_t& ccrOf(TIM_TypeDef* r, uint32_t channel) {
    switch (channel) {
        case TIM_CHANNEL_1: return r->CCR1;
        case TIM_CHANNEL_2: return r->CCR2;
        case TIM_CHANNEL_3: return r->CCR3;
        default: return r->CCR4;
    }
}
int channelIndex(uint32_t channel) { return static_cast<int>(channel / 4u); }  // 0..3

constexpr uint32_t kCcerP = 1u << 1;   // CCxP: inverted polarity / falling edge
constexpr uint32_t kCcerNP = 1u << 3;  // CCxNP: with CCxP, both edges
constexpr uint32_t kCcmrCcS = 3u;      // CCxS: 00 output, 01 input on TIx
constexpr uint32_t kCcmrOcM = 7u << 4;
constexpr uint32_t kCcmrOcPE = 1u << 3;
constexpr uint32_t kCcmrOcFE = 1u << 2;

uint64_t counterAt(const TimerModel& t, Cycles c) {
    const TIM_TypeDef& r = *t.regs;
    if ((r.CR1 & TIM_CR1_CEN) == 0u) {
        return r.CNT;
    }
    const uint64_t perCount = t.cyclesPerCount * (static_cast<uint64_t>(r.PSC) + 1u);
    const uint64_t counts = (c >= t.origin ? c - t.origin : 0u) / perCount;
    return counts % (static_cast<uint64_t>(r.ARR) + 1u);
}

// ---------------------------------------------------------------- capture

// The capture inputs of the board and each channel's DMA request.
struct CaptureInput {
    TIM_TypeDef* tim;
    uint32_t channel;
    PinId pin;
    uint8_t af;
    DmaRequest request;
};
const CaptureInput kCaptureInputs[] = {
    {&hostTIM2, TIM_CHANNEL_1, simport::pinId('A', 0), 1, DmaRequest::Tim2Ch1},
    {&hostTIM2, TIM_CHANNEL_2, simport::pinId('A', 1), 1, DmaRequest::Tim2Ch2},
};


void captureEdge(void* ctx, PinId, bool level) {
    const CaptureInput& in = *static_cast<const CaptureInput*>(ctx);
    TIM_TypeDef& r = *in.tim;
    const uint32_t shift = in.channel;  // CCER bits of the channel
    if (((r.CCER >> shift) & TIM_CCER_CC1E) == 0u) return;
    if (((ccmrOf(&r, in.channel) >> ccmrShift(in.channel)) & kCcmrCcS) != 1u) return;
    if (!pinHasFunction(in.pin, in.af)) return;
    const bool falling = ((r.CCER >> shift) & kCcerP) != 0u;
    const bool both = falling && ((r.CCER >> shift) & kCcerNP) != 0u;
    if (!both && level == falling) return;

    const TimerModel* t = timerModel(&r);
    const uint32_t value = static_cast<uint32_t>(counterAt(*t, cycles() + kSyncCycles));
    ccrOf(&r, in.channel) = value;
    const uint32_t flag = TIM_SR_UIF << (channelIndex(in.channel) + 1);  // CCxIF
    if ((r.SR & flag) != 0u) {
        r.SR |= flag << 8;  // CCxOF: the previous capture was not read
    }
    r.SR |= flag;
    if ((r.DIER & (TIM_DIER_CC1DE << channelIndex(in.channel))) != 0u) {
        dmaRequest(in.request);
    }
    if ((r.DIER & (TIM_DIER_CC1IE << channelIndex(in.channel))) != 0u) {
        host::core().setPending(t->irq);
    }
}

// ---------------------------------------------------------------- PWM

struct PwmOutput {
    TIM_TypeDef* tim;
    uint32_t channel;
    PinId pin;
    uint8_t af;
    bool level = false;
    simport::EventId compareEvent = 0;
};
PwmOutput pwmOutputs[] = {
    {&hostTIM3, TIM_CHANNEL_2, simport::pinId('B', 5), 2},
};

void resetPwm() {
    for (PwmOutput& o : pwmOutputs) {
        o.level = false;
        o.compareEvent = 0;
    }
}
ModelReset pwmReset{&resetPwm};

PwmOutput* pwmOutputOf(const TIM_TypeDef* tim) {
    for (PwmOutput& o : pwmOutputs) {
        if (o.tim == tim) return &o;
    }
    return nullptr;
}

// Output level while the counter is below the compare value (first) and
// from it on (second): PWM mode 1 is active below, mode 2 from it on; an
// inverted polarity swaps both.
bool levelBelowCompare(const PwmOutput& o) {
    const uint32_t mode = (ccmrOf(o.tim, o.channel) >> ccmrShift(o.channel)) & kCcmrOcM;
    const bool inverted = ((o.tim->CCER >> o.channel) & kCcerP) != 0u;
    const bool activeBelow = mode == TIM_OCMODE_PWM1;
    return activeBelow != inverted;
}

bool pwmSource(void* ctx, bool& level) {
    const PwmOutput& o = *static_cast<const PwmOutput*>(ctx);
    if (((o.tim->CCER >> o.channel) & TIM_CCER_CC1E) == 0u) return false;
    level = o.level;
    return true;
}

void setLevel(PwmOutput& o, bool level) {
    if (o.level == level) return;
    o.level = level;
    alternateOutputChanged(o.pin);
}

void compareMatch(void* ctx) {
    PwmOutput& o = *static_cast<PwmOutput*>(ctx);
    o.compareEvent = 0;
    setLevel(o, !levelBelowCompare(o));
}

// The counter is at 0 (wrap, or set back by software).
void counterAtZero(TimerModel& t) {
    PwmOutput* o = pwmOutputOf(t.regs);
    if (o == nullptr) return;
    if (o->compareEvent != 0) {
        port().cancel(o->compareEvent);
        o->compareEvent = 0;
    }
    const uint64_t ccr = ccrOf(t.regs, o->channel);
    const uint64_t arr = t.regs->ARR;
    if (ccr == 0) {
        setLevel(*o, !levelBelowCompare(*o));  // no count lies below 0
        return;
    }
    setLevel(*o, levelBelowCompare(*o));
    if (t.running && ccr <= arr) {
        const Cycles perCount = t.cyclesPerCount * (static_cast<uint64_t>(t.regs->PSC) + 1u);
        o->compareEvent = port().atCycle(t.origin + ccr * perCount, &compareMatch, o);
    }
}

TIM_HandleTypeDef* parentTimer(DMA_HandleTypeDef* hdma) { return static_cast<TIM_HandleTypeDef*>(hdma->Parent); }

// The active channel of a finished capture stream, found as the HAL finds
// it: the first capture/compare DMA slot that holds this stream.
HAL_TIM_ActiveChannel channelOfStream(TIM_HandleTypeDef* htim, DMA_HandleTypeDef* hdma, int* index) {
    const uint32_t ids[4] = {TIM_DMA_ID_CC1, TIM_DMA_ID_CC2, TIM_DMA_ID_CC3, TIM_DMA_ID_CC4};
    const HAL_TIM_ActiveChannel active[4] = {HAL_TIM_ACTIVE_CHANNEL_1, HAL_TIM_ACTIVE_CHANNEL_2,
                                             HAL_TIM_ACTIVE_CHANNEL_3, HAL_TIM_ACTIVE_CHANNEL_4};
    for (int i = 0; i < 4; ++i) {
        if (htim->hdma[ids[i]] == hdma) {
            *index = i;
            return active[i];
        }
    }
    *index = -1;
    return HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

}  // namespace
}  // namespace halhost

using namespace halhost;

HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef* htim) { return timerBaseInit(htim, false); }

HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_IC_InitTypeDef* config,
                                           uint32_t channel) {
    if (htim == nullptr || config == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    TIM_TypeDef* r = htim->Instance;
    // The channel is disabled while it is reconfigured, as the driver does.
    r->CCER &= ~(TIM_CCER_CC1E << channel);
    const uint32_t shift = ccmrShift(channel);
    volatile uint32_t& ccmr = ccmrOf(r, channel);
    const uint32_t field = (config->ICSelection & kCcmrCcS) | ((config->ICPrescaler & 3u) << 2) |
                           ((config->ICFilter & 0xFu) << 4);
    ccmr = (ccmr & ~(0xFFu << shift)) | (field << shift);
    r->CCER = (r->CCER & ~((kCcerP | kCcerNP) << channel)) | ((config->ICPolarity & (kCcerP | kCcerNP)) << channel);
    for (const CaptureInput& in : kCaptureInputs) {
        if (in.tim == r && in.channel == channel) {
            listenPin(in.pin, &captureEdge, const_cast<CaptureInput*>(&in));
        }
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return timerBaseInit(htim, false); }

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                            uint32_t channel) {
    if (htim == nullptr || config == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    TIM_TypeDef* r = htim->Instance;
    r->CCER &= ~(TIM_CCER_CC1E << channel);
    const uint32_t shift = ccmrShift(channel);
    volatile uint32_t& ccmr = ccmrOf(r, channel);
    // Output mode, preload on (as the driver sets it for PWM), fast mode.
    const uint32_t field = (config->OCMode & kCcmrOcM) | kCcmrOcPE | (config->OCFastMode & kCcmrOcFE);
    ccmr = (ccmr & ~(0xFFu << shift)) | (field << shift);
    ccrOf(r, channel) = config->Pulse;
    r->CCER = (r->CCER & ~(kCcerP << channel)) | ((config->OCPolarity & kCcerP) << channel);
    PwmOutput* o = pwmOutputOf(r);
    if (o != nullptr && o->channel == channel) {
        TimerModel* t = timerModel(r);
        t->onUpdate = &counterAtZero;
        t->onRestart = &counterAtZero;
        o->level = levelBelowCompare(*o);
        setAlternateOutput(o->pin, o->af, &pwmSource, o);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef* htim, uint32_t channel) {
    if (htim == nullptr || channel > TIM_CHANNEL_4) return HAL_ERROR;
    TimerModel* t = timerModel(htim->Instance);
    if (t == nullptr) return HAL_ERROR;
    if (htim->ChannelState[channelIndex(channel)] != HAL_TIM_CHANNEL_STATE_READY) return HAL_ERROR;
    htim->ChannelState[channelIndex(channel)] = HAL_TIM_CHANNEL_STATE_BUSY;
    TIM_CCxChannelCmd(htim->Instance, channel, TIM_CCx_ENABLE);
    PwmOutput* o = pwmOutputOf(htim->Instance);
    if (o != nullptr && o->channel == channel) {
        alternateOutputChanged(o->pin);
    }
    if ((htim->Instance->SMCR & TIM_SMCR_SMS) != TIM_SLAVEMODE_TRIGGER &&
        (htim->Instance->CR1 & TIM_CR1_CEN) == 0u) {
        // The counter starts from 0, where the time-base set-up left it.
        htim->Instance->CR1 |= TIM_CR1_CEN;
        timerRestart(*t);
    }
    return HAL_OK;
}

void TIM_DMACaptureCplt(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    if (index >= 0 && hdma->Init.Mode != DMA_CIRCULAR) {
        htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_READY;
    }
    HAL_TIM_IC_CaptureCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

void TIM_DMACaptureHalfCplt(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    HAL_TIM_IC_CaptureHalfCpltCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}

void TIM_DMAError(DMA_HandleTypeDef* hdma) {
    TIM_HandleTypeDef* htim = parentTimer(hdma);
    if (htim == nullptr) return;
    int index = -1;
    htim->Channel = channelOfStream(htim, hdma, &index);
    if (index >= 0) {
        htim->ChannelState[index] = HAL_TIM_CHANNEL_STATE_READY;
    }
    HAL_TIM_ErrorCallback(htim);
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
}
