// General-purpose timers TIM2 (32-bit), TIM3 (16-bit) and TIM11 (16-bit,
// one channel), upcounting on the internal clock.
//
// The counter runs from an origin cycle at the timer's kernel clock divided
// by PSC + 1 and is computed when read; the update event (overflow at ARR,
// or EGR.UG) is an event at its exact core cycle.  At the update event the
// preloaded PSC, ARR (with ARPE) and compare values (with OCxPE) take
// effect; UG also restarts the counter and prescaler at 0.  SR is
// write-0-to-clear.
//
// Input capture: at an edge of the channel's input pin (in the channel's
// alternate function, CCxS = 01, CCxE set, the edge selected by CCxP/CCxNP)
// CCRx takes the counter at the core cycle of the edge plus the input
// synchroniser's two cycles; CCxIF is set, CCxOF too when CCxIF was still
// set; CCxDE raises the channel's DMA request (the stream's read of CCRx
// clears CCxIF), CCxIE the timer's interrupt.
//
// PWM (modes 1 and 2): the output pin changes level at the counter's wrap
// and at the compare value, at exact cycles, so the pulse drifts against
// the world exactly as the oscillator does.  CCRx is a plain word (a
// capture stream takes its address): a compare value written while the
// channel has no preload (OCxPE = 0) takes effect at the next update event
// here, not at once.
//
// Not modelled (reported when set): down/centre-aligned counting, one-pulse
// mode, slave modes and external clocks, the input prescaler and filter,
// output compare modes other than frozen and PWM, DMA bursts.

#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

TIM_TypeDef hostTIM2, hostTIM3, hostTIM11;

namespace halhost {
namespace {

const char* const kTimNames[] = {"CR1",  "CR2",  "SMCR", "DIER", "SR",   "EGR", "CCMR1",
                                 "CCMR2", "CCER", "CNT",  "PSC",  "ARR",  "RCR", "CCR1",
                                 "CCR2", "CCR3", "CCR4", "BDTR", "DCR",  "DMAR", "OR"};
constexpr uint32_t kTimRegs = sizeof kTimNames / sizeof kTimNames[0];

uint32_t timBusRead(const volatile void* block, uint32_t offset);
void timBusWrite(volatile void* block, uint32_t offset, uint32_t value);

hwreg::BlockName tim2Name{"TIM2", &hostTIM2, sizeof hostTIM2, kTimNames, kTimRegs, &timBusRead, &timBusWrite};
hwreg::BlockName tim3Name{"TIM3", &hostTIM3, sizeof hostTIM3, kTimNames, kTimRegs, &timBusRead, &timBusWrite};
hwreg::BlockName tim11Name{"TIM11", &hostTIM11, sizeof hostTIM11, kTimNames, kTimRegs, &timBusRead, &timBusWrite};

// Two core cycles of the input synchroniser before a capture latches.
constexpr Cycles kSyncCycles = 2;

constexpr uint32_t kCr1Modelled = TIM_CR1_CEN | TIM_CR1_UDIS | TIM_CR1_URS | TIM_CR1_ARPE;
constexpr uint32_t kDierModelled = TIM_DIER_UIE | TIM_DIER_CC1IE | TIM_DIER_CC2IE | TIM_DIER_CC3IE |
                                   TIM_DIER_CC4IE | TIM_DIER_UDE | TIM_DIER_CC1DE | TIM_DIER_CC2DE |
                                   TIM_DIER_CC3DE | TIM_DIER_CC4DE;
constexpr uint32_t kSrFlags = 0x1Fu | (0xFu << 9);  // UIF, CC1IF-CC4IF, CC1OF-CC4OF
constexpr uint32_t kCcerModelled = 0xBBBBu;         // CCxE, CCxP, CCxNP of four channels
constexpr uint32_t kPwm1 = 6u, kPwm2 = 7u;

// A pin a channel reaches in one of its alternate functions.
struct ChannelPin {
    int timer;  // 0 TIM2, 1 TIM3, 2 TIM11
    int channel;
    PinId pin;
    uint8_t af;
};
const ChannelPin kChannelPins[] = {
    {0, 0, simport::pinId('A', 0), 1},  {0, 0, simport::pinId('A', 5), 1},  {0, 0, simport::pinId('A', 15), 1},
    {0, 1, simport::pinId('A', 1), 1},  {0, 1, simport::pinId('B', 3), 1},  {0, 2, simport::pinId('A', 2), 1},
    {0, 2, simport::pinId('B', 10), 1}, {0, 3, simport::pinId('A', 3), 1},  {1, 0, simport::pinId('A', 6), 2},
    {1, 0, simport::pinId('B', 4), 2},  {1, 1, simport::pinId('A', 7), 2},  {1, 1, simport::pinId('B', 5), 2},
    {1, 2, simport::pinId('B', 0), 2},  {1, 3, simport::pinId('B', 1), 2},  {2, 0, simport::pinId('B', 9), 3},
};

struct Channel {
    bool level = false;          // PWM output level (OCxREF after polarity)
    uint32_t compare = 0;        // compare value in effect
    simport::EventId compareEvent = 0;
};

struct Timer {
    TIM_TypeDef* regs = nullptr;
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    DmaRequest update = DmaRequest::Tim2Up;
    DmaRequest request[4] = {};
    bool hasDma = false;
    uint32_t counterMask = 0xFFFFu;
    int channels = 4;
    // Shadow registers (what the counter uses now).
    uint32_t psc = 0;
    uint32_t arr = 0;
    Cycles perCount = 1;  // core cycles a count, at the present clocks and PSC
    bool running = false;
    bool pastReload = false;  // ARR was set below the count: it runs to its top
    // Core cycle at which the counter was 0 (may lie before power-up: the
    // arithmetic on it wraps).
    Cycles origin = 0;
    simport::EventId updateEvent = 0;
    Channel channel[4];
    // Channels in a PWM mode (bit ch), as CCMR last set them, and whether a
    // compare event may still be queued: with neither, the start of a
    // period has nothing to do for the outputs.
    uint32_t pwm = 0;
    bool compareQueued = false;
};
Timer timers[3];

Timer& timerOf(const volatile uint32_t& reg) {
    const auto address = reinterpret_cast<uintptr_t>(&reg);
    const auto inside = [address](const TIM_TypeDef& t) {
        const auto base = reinterpret_cast<uintptr_t>(&t);
        return address >= base && address < base + sizeof t;
    };
    if (inside(hostTIM2)) return timers[0];
    if (inside(hostTIM3)) return timers[1];
    return timers[2];
}

int indexOf(const Timer& t) { return static_cast<int>(&t - timers); }

void refreshPerCount(Timer& t) {
    const uint32_t hclk = hclkHz();
    const uint32_t tclk = timerClockHz(t.regs);
    const Cycles perTick = tclk == 0 || tclk >= hclk ? 1 : hclk / tclk;
    t.perCount = perTick * (static_cast<Cycles>(t.psc) + 1u);
}

Cycles cyclesPerCount(const Timer& t) { return t.perCount; }


uint32_t counterAt(const Timer& t, Cycles c) {
    if (!t.running) return t.regs->CNT.bits;
    const Cycles counts = (c - t.origin) / cyclesPerCount(t);
    const Cycles wrap = t.pastReload ? static_cast<Cycles>(t.counterMask) + 1u : static_cast<Cycles>(t.arr) + 1u;
    return static_cast<uint32_t>(counts % wrap);
}

// ---- interrupts and requests

void raiseInterrupt(const Timer& t, uint32_t flags) {
    // DIER's interrupt enables sit on the same bits as SR's flags.
    if ((flags & t.regs->DIER.bits & 0x1Fu) != 0u) host::core().setPending(t.irq);
}

uint32_t ccmrField(const Timer& t, int ch) {
    const uint32_t ccmr = ch < 2 ? t.regs->CCMR1.bits : t.regs->CCMR2.bits;
    return (ccmr >> (8 * (ch % 2))) & 0xFFu;
}
bool isInput(const Timer& t, int ch) { return (ccmrField(t, ch) & 3u) != 0u; }
uint32_t ocMode(const Timer& t, int ch) { return (ccmrField(t, ch) >> 4) & 7u; }
bool preloaded(const Timer& t, int ch) { return (ccmrField(t, ch) & TIM_CCMR1_OC1PE) != 0u; }
uint32_t ccerBits(const Timer& t, int ch) { return (t.regs->CCER.bits >> (4 * ch)) & 0xFu; }

volatile uint32_t& ccr(Timer& t, int ch) {
    switch (ch) {
        case 0: return t.regs->CCR1;
        case 1: return t.regs->CCR2;
        case 2: return t.regs->CCR3;
        default: return t.regs->CCR4;
    }
}

// ---- PWM outputs

bool isPwm(const Timer& t, int ch) {
    return !isInput(t, ch) && (ocMode(t, ch) == kPwm1 || ocMode(t, ch) == kPwm2);
}

// Output level while the counter is below the compare value (PWM mode 1 is
// active below, mode 2 from it on; CCxP = 1 makes active low).
bool levelBelowCompare(const Timer& t, int ch) {
    const bool activeBelow = ocMode(t, ch) == kPwm1;
    const bool inverted = (ccerBits(t, ch) & TIM_CCER_CC1P) != 0u;
    return activeBelow != inverted;
}

struct PinContext {
    int timer;
    int channel;
};
PinContext pinContexts[sizeof kChannelPins / sizeof kChannelPins[0]];

bool pwmSource(void* ctx, bool& level) {
    const PinContext& c = *static_cast<const PinContext*>(ctx);
    const Timer& t = timers[c.timer];
    if (!isPwm(t, c.channel) || (ccerBits(t, c.channel) & TIM_CCER_CC1E) == 0u) return false;
    level = t.channel[c.channel].level;
    return true;
}

void outputChanged(const Timer& t, int ch) {
    for (const ChannelPin& p : kChannelPins) {
        if (p.timer == indexOf(t) && p.channel == ch) alternateOutputChanged(p.pin);
    }
}

void setLevel(Timer& t, int ch, bool level) {
    if (t.channel[ch].level == level) return;
    t.channel[ch].level = level;
    outputChanged(t, ch);
}

void compareMatch(void* ctx) {
    const PinContext& c = *static_cast<const PinContext*>(ctx);
    Timer& t = timers[c.timer];
    t.channel[c.channel].compareEvent = 0;
    if (isPwm(t, c.channel)) setLevel(t, c.channel, !levelBelowCompare(t, c.channel));
}

// Per channel of a timer, a context for its compare event.
PinContext channelContexts[3][4];

// A channel without preload uses CCRx as it stands (CCRx is a plain word:
// its writes are seen here at the next of these points).
void refreshCompare(Timer& t, int ch) {
    if (!isInput(t, ch)) t.channel[ch].compare = ccr(t, ch) & t.counterMask;
}

// While the counter stands, OCxREF follows the comparison of the counter
// with the compare value.
void refreshStoppedLevel(Timer& t, int ch) {
    if (t.running || !isPwm(t, ch)) return;
    const bool below = t.regs->CNT.bits < t.channel[ch].compare;
    setLevel(t, ch, below ? levelBelowCompare(t, ch) : !levelBelowCompare(t, ch));
}

void cancelCompare(Channel& c) {
    if (c.compareEvent != 0) {
        port().cancel(c.compareEvent);
        c.compareEvent = 0;
    }
}

// The counter is at 0 (wrap or restart): PWM outputs start their period.
void pwmPeriodStarts(Timer& t) {
    if (t.pwm == 0 && !t.compareQueued) return;  // the loop would only find that
    t.compareQueued = false;
    for (int ch = 0; ch < t.channels; ++ch) {
        Channel& c = t.channel[ch];
        cancelCompare(c);
        if (!isPwm(t, ch)) continue;
        const uint64_t compare = c.compare;
        if (compare == 0) {
            setLevel(t, ch, !levelBelowCompare(t, ch));  // no count lies below 0
            continue;
        }
        setLevel(t, ch, levelBelowCompare(t, ch));
        if (t.running && compare <= t.arr) {
            c.compareEvent = port().atCycle(t.origin + compare * cyclesPerCount(t), &compareMatch, &channelContexts[indexOf(t)][ch]);
            t.compareQueued = true;
        }
    }
}

// ---- update events

void scheduleUpdate(Timer& t);
void scheduleUpdate(Timer& t, Cycles now);

// Preloads take effect; the counter (re)starts at 0 at cycle `at`, which is
// now (the overflow event fires on its cycle; UG is written now).
void updateEvent(Timer& t, Cycles at, bool software) {
    TIM_TypeDef& r = *t.regs;
    const uint32_t psc = r.PSC.bits & 0xFFFFu;
    t.arr = r.ARR.bits & t.counterMask;
    // The count's length follows PSC and the clocks; a change of the clocks
    // refreshes it at once (timerClocksChanged), so here only a new PSC does.
    if (psc != t.psc) {
        t.psc = psc;
        refreshPerCount(t);
    }
    for (int ch = 0; ch < t.channels; ++ch) {
        if (!isInput(t, ch)) t.channel[ch].compare = ccr(t, ch) & t.counterMask;
    }
    t.origin = at;
    t.pastReload = false;
    r.CNT.bits = 0;
    const bool flagged = (r.CR1.bits & TIM_CR1_UDIS) == 0u && !(software && (r.CR1.bits & TIM_CR1_URS) != 0u);
    if (flagged) {
        r.SR.bits |= TIM_SR_UIF;
        raiseInterrupt(t, TIM_SR_UIF);
        if ((r.DIER.bits & TIM_DIER_UDE) != 0u && t.hasDma) dmaRequest(t.update);
    }
    scheduleUpdate(t, at);
    pwmPeriodStarts(t);
}

void overflow(void* ctx) {
    Timer& t = *static_cast<Timer*>(ctx);
    t.updateEvent = 0;
    if (!t.running) return;
    const Cycles top = t.pastReload ? static_cast<Cycles>(t.counterMask) + 1u : static_cast<Cycles>(t.arr) + 1u;
    updateEvent(t, t.origin + top * cyclesPerCount(t), false);
}

void cancelUpdate(Timer& t) {
    if (t.updateEvent != 0) {
        port().cancel(t.updateEvent);
        t.updateEvent = 0;
    }
}

void scheduleUpdate(Timer& t) { scheduleUpdate(t, cycles()); }

// The same, `now` being the present cycle.
void scheduleUpdate(Timer& t, Cycles now) {
    cancelUpdate(t);
    if (!t.running) return;
    // Past ARR (ARR lowered without preload) the counter runs to its top.
    // At an update event the counter has just restarted: no division.
    const Cycles counts = now == t.origin ? 0 : (now - t.origin) / cyclesPerCount(t);
    t.pastReload = counts > t.arr;
    const Cycles top = t.pastReload ? static_cast<Cycles>(t.counterMask) + 1u : static_cast<Cycles>(t.arr) + 1u;
    t.updateEvent = port().atCycle(t.origin + top * cyclesPerCount(t), &overflow, &t);
}

void start(Timer& t) {
    if (t.running) return;
    for (int ch = 0; ch < t.channels; ++ch) {
        if (!preloaded(t, ch)) refreshCompare(t, ch);
    }
    t.running = true;
    refreshPerCount(t);
    t.origin = cycles() - static_cast<Cycles>(t.regs->CNT.bits) * cyclesPerCount(t);
    scheduleUpdate(t);
    pwmPeriodStarts(t);
}

void stop(Timer& t) {
    if (!t.running) return;
    t.regs->CNT.bits = counterAt(t, cycles());
    t.running = false;
    cancelUpdate(t);
    for (Channel& c : t.channel) cancelCompare(c);
}

}  // namespace

// The bus clocks changed: a running counter goes on from its count at the
// new rate.
void timerClocksChanged() {
    const Cycles now = cycles();
    for (Timer& t : timers) {
        if (!t.running) {
            refreshPerCount(t);
            continue;
        }
        const uint32_t count = counterAt(t, now);
        refreshPerCount(t);
        t.origin = now - static_cast<Cycles>(count) * t.perCount;
        scheduleUpdate(t);
        for (int ch = 0; ch < t.channels; ++ch) {
            Channel& c = t.channel[ch];
            cancelCompare(c);
            if (isPwm(t, ch) && c.compare > count && c.compare <= t.arr) {
                c.compareEvent = port().atCycle(t.origin + c.compare * t.perCount, &compareMatch,
                                                &channelContexts[indexOf(t)][ch]);
                t.compareQueued = true;
            }
        }
    }
}

namespace {

// ---- input capture

void capture(Timer& t, int ch, uint32_t value) {
    TIM_TypeDef& r = *t.regs;
    ccr(t, ch) = value;
    const uint32_t flag = TIM_SR_CC1IF << ch;
    if ((r.SR.bits & flag) != 0u) r.SR.bits |= TIM_SR_CC1OF << ch;  // the last one was not read
    r.SR.bits |= flag;
    if ((r.DIER.bits & (TIM_DIER_CC1DE << ch)) != 0u && t.hasDma) dmaRequest(t.request[ch]);
    raiseInterrupt(t, r.SR.bits & flag);
}

void edge(void* ctx, PinId pin, bool level) {
    const ChannelPin& p = *static_cast<const ChannelPin*>(ctx);
    Timer& t = timers[p.timer];
    const uint32_t ccer = ccerBits(t, p.channel);
    if ((ccer & TIM_CCER_CC1E) == 0u || (ccmrField(t, p.channel) & 3u) != 1u) return;
    if (!pinHasFunction(pin, p.af)) return;
    const bool falling = (ccer & TIM_CCER_CC1P) != 0u;
    const bool both = falling && (ccer & TIM_CCER_CC1NP) != 0u;
    if (!both && level == falling) return;
    capture(t, p.channel, counterAt(t, cycles() + kSyncCycles));
}

// Input channels listen to their pins (the listener checks the function).
void listenInputs(Timer& t) {
    for (const ChannelPin& p : kChannelPins) {
        if (p.timer != indexOf(t)) continue;
        if ((ccerBits(t, p.channel) & TIM_CCER_CC1E) != 0u && isInput(t, p.channel)) {
            listenPin(p.pin, &edge, const_cast<ChannelPin*>(&p));
        }
    }
}

void registerOutputs(Timer& t) {
    for (size_t i = 0; i < sizeof kChannelPins / sizeof kChannelPins[0]; ++i) {
        const ChannelPin& p = kChannelPins[i];
        if (p.timer != indexOf(t) || !isPwm(t, p.channel)) continue;
        pinContexts[i] = PinContext{p.timer, p.channel};
        setAlternateOutput(p.pin, p.af, &pwmSource, &pinContexts[i]);
    }
}

// ---- other bus masters (a DMA stream reading a capture)

uint32_t timBusRead(const volatile void* block, uint32_t offset) {
    auto& r = *static_cast<TIM_TypeDef*>(const_cast<void*>(block));
    Timer& t = timerOf(r.CR1.bits);
    if (offset >= offsetof(TIM_TypeDef, CCR1) && offset <= offsetof(TIM_TypeDef, CCR4)) {
        const int ch = static_cast<int>((offset - offsetof(TIM_TypeDef, CCR1)) / 4u);
        if (isInput(t, ch)) r.SR.bits &= ~(TIM_SR_CC1IF << ch);  // reading the capture clears its flag
        return ccr(t, ch);
    }
    if (offset == offsetof(TIM_TypeDef, CNT)) return counterAt(t, cycles());
    uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const char*>(&r) + offset, sizeof value);
    return value;
}

void timBusWrite(volatile void* block, uint32_t offset, uint32_t value) {
    auto& r = *static_cast<TIM_TypeDef*>(const_cast<void*>(block));
    if (offset >= offsetof(TIM_TypeDef, CCR1) && offset <= offsetof(TIM_TypeDef, CCR4)) {
        (&r.CCR1)[(offset - offsetof(TIM_TypeDef, CCR1)) / 4u] = value;
        return;
    }
    hwreg::unmodelled(reinterpret_cast<char*>(&r) + offset, "DMA write not modelled");
}

void reset() {
    TIM_TypeDef* regs[3] = {&hostTIM2, &hostTIM3, &hostTIM11};
    for (int i = 0; i < 3; ++i) {
        std::memset(static_cast<void*>(regs[i]), 0, sizeof(TIM_TypeDef));
        timers[i] = Timer{};
        timers[i].regs = regs[i];
        for (int ch = 0; ch < 4; ++ch) channelContexts[i][ch] = PinContext{i, ch};
    }
    timers[0].irq = TIM2_IRQn;
    timers[0].counterMask = 0xFFFFFFFFu;
    timers[0].hasDma = true;
    timers[0].update = DmaRequest::Tim2Up;
    timers[0].request[0] = DmaRequest::Tim2Ch1;
    timers[0].request[1] = DmaRequest::Tim2Ch2;
    timers[0].request[2] = DmaRequest::Tim2Ch3;
    timers[0].request[3] = DmaRequest::Tim2Ch4;
    timers[1].irq = TIM3_IRQn;
    timers[1].hasDma = true;
    timers[1].update = DmaRequest::Tim3Up;
    timers[1].request[0] = DmaRequest::Tim3Ch1;
    timers[1].request[1] = DmaRequest::Tim3Ch2;
    timers[1].request[2] = DmaRequest::Tim3Ch3;
    timers[1].request[3] = DmaRequest::Tim3Ch4;
    timers[2].irq = TIM1_TRG_COM_TIM11_IRQn;
    timers[2].channels = 1;  // TIM11: no DMA requests
}
ModelReset timReset{&reset};

}  // namespace
}  // namespace halhost

namespace hwreg {

using halhost::Timer;
using halhost::timerOf;

void timCr1Write(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, halhost::kCr1Modelled | TIM_CR1_CKD);
    if ((value & TIM_CR1_CKD) != 0u) unmodelled(&reg, "CKD (filter clock) has no effect here");
    Timer& t = timerOf(reg);
    const uint32_t before = reg;
    reg = value & 0x3FFu;
    // Without preload a new ARR is in effect at once (see timArrWrite);
    // switching ARPE itself changes nothing until the next write.
    if ((value & TIM_CR1_CEN) != 0u && (before & TIM_CR1_CEN) == 0u) halhost::start(t);
    if ((value & TIM_CR1_CEN) == 0u && (before & TIM_CR1_CEN) != 0u) halhost::stop(t);
}

void timSmcrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, TIM_SMCR_MSM);  // slave modes, triggers, external clocks
    reg = value & 0xFFF7u;
}

void timDierWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, halhost::kDierModelled);
    Timer& t = timerOf(reg);
    const uint32_t before = reg;
    reg = value & 0x5F5Fu;
    // A flag already set raises the interrupt once it is enabled.
    halhost::raiseInterrupt(t, t.regs->SR.bits & (value & ~before));
}

// Writing 0 clears a flag, writing 1 leaves it.
void timSrWrite(volatile uint32_t& reg, uint32_t value) { reg &= value | ~halhost::kSrFlags; }

uint32_t timEgrRead(const volatile uint32_t&, uint32_t) { return 0u; }  // write-only

void timEgrWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, TIM_EGR_UG | (0xFu << 1));
    Timer& t = timerOf(reg);
    for (int ch = 0; ch < t.channels; ++ch) {
        if ((value & (TIM_EGR_CC1G << ch)) == 0u) continue;
        // A capture (or compare) event by software.
        if (halhost::isInput(t, ch)) {
            halhost::capture(t, ch, halhost::counterAt(t, halhost::cycles()));
        } else {
            t.regs->SR.bits |= TIM_SR_CC1IF << ch;
            halhost::raiseInterrupt(t, TIM_SR_CC1IF << ch);
        }
    }
    if ((value & TIM_EGR_UG) != 0u) halhost::updateEvent(t, halhost::cycles(), true);
}

void timCcmrWrite(volatile uint32_t& reg, uint32_t value) {
    Timer& t = timerOf(reg);
    for (int half = 0; half < 2; ++half) {
        const uint32_t field = (value >> (8 * half)) & 0xFFu;
        if ((field & 3u) == 0u) {  // output compare
            const uint32_t mode = (field >> 4) & 7u;
            if ((mode != 0u && mode != halhost::kPwm1 && mode != halhost::kPwm2) || (field & TIM_CCMR1_OC1CE) != 0u) {
                unmodelled(&reg, "output compare mode other than frozen and PWM");
            }
        } else if ((field & 3u) != 1u || (field & (TIM_CCMR1_IC1PSC | TIM_CCMR1_IC1F)) != 0u) {
            unmodelled(&reg, "input other than TIx direct, or with prescaler or filter");
        }
    }
    const uint32_t before = reg;
    reg = value & 0xFFFFu;
    t.pwm = 0;
    for (int ch = 0; ch < t.channels; ++ch) {
        if (halhost::isPwm(t, ch)) t.pwm |= 1u << ch;
    }
    // A compare value written while its channel had no preload is in
    // effect already.
    const uint32_t firstChannel = &reg == &t.regs->CCMR1.bits ? 0 : 2;
    for (uint32_t half = 0; half < 2; ++half) {
        const int ch = static_cast<int>(firstChannel + half);
        if (ch >= t.channels) break;
        if (((before >> (8 * half)) & TIM_CCMR1_OC1PE) == 0u) halhost::refreshCompare(t, ch);
        halhost::refreshStoppedLevel(t, ch);
    }
    halhost::registerOutputs(t);
    halhost::listenInputs(t);
}

void timCcerWrite(volatile uint32_t& reg, uint32_t value) {
    checkBits(reg, value, halhost::kCcerModelled);
    Timer& t = timerOf(reg);
    const uint32_t before = reg;
    reg = value & halhost::kCcerModelled;
    const uint32_t changed = before ^ reg;
    for (int ch = 0; ch < t.channels; ++ch) {
        if (((changed >> (4 * ch)) & 0xFu) == 0u || !halhost::isPwm(t, ch)) continue;
        if (!halhost::preloaded(t, ch)) halhost::refreshCompare(t, ch);
        halhost::refreshStoppedLevel(t, ch);
        halhost::outputChanged(t, ch);
    }
    halhost::listenInputs(t);
}

uint32_t timCntRead(const volatile uint32_t& reg, uint32_t mask) {
    return halhost::counterAt(timerOf(reg), halhost::cycles()) & mask;
}

void timCntWrite(volatile uint32_t& reg, uint32_t value) {
    Timer& t = timerOf(reg);
    reg = value & t.counterMask;
    if (t.running) {
        t.origin = halhost::cycles() - static_cast<halhost::Cycles>(reg) * halhost::cyclesPerCount(t);
        halhost::scheduleUpdate(t);
    }
}

// PSC is always preloaded: the counter takes it at the next update event.
void timPscWrite(volatile uint32_t& reg, uint32_t value) { reg = value & 0xFFFFu; }

void timArrWrite(volatile uint32_t& reg, uint32_t value) {
    Timer& t = timerOf(reg);
    reg = value & t.counterMask;
    if ((t.regs->CR1.bits & TIM_CR1_ARPE) == 0u) {
        t.arr = reg;
        halhost::scheduleUpdate(t);
    }
}

}  // namespace hwreg
