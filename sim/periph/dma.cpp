// DMA1 and DMA2: eight streams each.  A stream is configured while EN is
// 0; setting EN starts it with NDTR items (NDTR, PAR, M0AR, M1AR, FCR and
// all but the interrupt-enable bits of CR are protected while it runs).
// Each request of the peripheral it serves (the request line mapped to the
// stream, with that channel in CHSEL) moves one item and counts NDTR down;
// at half the count HTIF rises, at the end TCIF, and then a circular stream
// reloads NDTR and goes on while a normal one clears EN.  A stream disabled
// by software stops and sets TCIF.  Every transfer is complete within the
// instant of its request, so a stream has no item in flight when it is
// disabled: EN reads 0 right after the write.  The FIFO is not modelled
// (items go straight through; FS always shows empty).
//
// The flags sit in LISR (streams 0-3) and HISR (4-7) and clear by writing
// 1 to LIFCR / HIFCR.  A flag whose interrupt is enabled pends the stream's
// interrupt.

#include <cstddef>
#include <cstring>

#include "core.h"
#include "dma_model.h"
#include "hal_host.h"
#include "stm32f4xx.h"

HostDmaController hostDMA[2];

namespace halhost {

struct DmaStreamModel {
    DMA_TypeDef* controller = nullptr;
    DMA_Stream_TypeDef* regs = nullptr;
    uint32_t number = 0;       // 0..7 in its controller
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    uintptr_t address[3] = {};  // PAR, M0AR, M1AR as written (host addresses)
    uint32_t programmed = 0;   // NDTR as last written
    uint32_t length = 0;       // NDTR at enable
    // Where the stream's flags are (LISR or HISR, and the position), and
    // which of them have their interrupt enabled (kept with CR and FCR).
    volatile uint32_t* isr = nullptr;
    uint32_t shift = 0;
    uint32_t interruptFlags = 0;
    // The transfer's shape, fixed while the stream runs (CR is protected):
    // item size and the address steps of memory and peripheral.
    uint32_t itemBytes = 1;
    uint32_t memoryStep = 0;
    uint32_t peripheralStep = 0;
};

namespace {

constexpr int kStreams = 16;
constexpr uint32_t kFlagShift[4] = {0, 6, 16, 22};
constexpr IRQn_Type kIrq[kStreams] = {
    DMA1_Stream0_IRQn, DMA1_Stream1_IRQn, DMA1_Stream2_IRQn, DMA1_Stream3_IRQn,
    DMA1_Stream4_IRQn, DMA1_Stream5_IRQn, DMA1_Stream6_IRQn, DMA1_Stream7_IRQn,
    DMA2_Stream0_IRQn, DMA2_Stream1_IRQn, DMA2_Stream2_IRQn, DMA2_Stream3_IRQn,
    DMA2_Stream4_IRQn, DMA2_Stream5_IRQn, DMA2_Stream6_IRQn, DMA2_Stream7_IRQn,
};
constexpr uint32_t kInterruptEnables = DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;
// CR bits with an effect here; the rest (double buffer, peripheral flow
// control) are reported when set.
constexpr uint32_t kModelledCr = DMA_SxCR_EN | kInterruptEnables | DMA_SxCR_DIR | DMA_SxCR_CIRC | DMA_SxCR_PINC |
                                 DMA_SxCR_MINC | DMA_SxCR_PSIZE | DMA_SxCR_MSIZE | DMA_SxCR_PL | DMA_SxCR_PBURST |
                                 DMA_SxCR_MBURST | DMA_SxCR_CHSEL;
constexpr uint32_t kFcrEmpty = 4u << 3;  // FS = 100: FIFO empty
constexpr uint32_t kFcrReset = kFcrEmpty | 1u;  // and FTH = 1/2

DmaStreamModel streams[kStreams];

const char* const kRegisterNames[] = {
    "LISR",    "HISR",      "LIFCR",     "HIFCR",     "S0CR",      "S0NDTR",    "S0PAR",   "S0M0AR",  "S0M1AR",
    "S0FCR",   "S1CR",      "S1NDTR",    "S1PAR",     "S1M0AR",    "S1M1AR",    "S1FCR",   "S2CR",    "S2NDTR",
    "S2PAR",   "S2M0AR",    "S2M1AR",    "S2FCR",     "S3CR",      "S3NDTR",    "S3PAR",   "S3M0AR",  "S3M1AR",
    "S3FCR",   "S4CR",      "S4NDTR",    "S4PAR",     "S4M0AR",    "S4M1AR",    "S4FCR",   "S5CR",    "S5NDTR",
    "S5PAR",   "S5M0AR",    "S5M1AR",    "S5FCR",     "S6CR",      "S6NDTR",    "S6PAR",   "S6M0AR",  "S6M1AR",
    "S6FCR",   "S7CR",      "S7NDTR",    "S7PAR",     "S7M0AR",    "S7M1AR",    "S7FCR",
};
constexpr uint32_t kRegisterCount = sizeof kRegisterNames / sizeof kRegisterNames[0];
hwreg::BlockName names[] = {
    {"DMA1", &hostDMA[0], sizeof(HostDmaController), kRegisterNames, kRegisterCount},
    {"DMA2", &hostDMA[1], sizeof(HostDmaController), kRegisterNames, kRegisterCount},
};

void reset() {
    std::memset(static_cast<void*>(hostDMA), 0, sizeof hostDMA);
    for (int i = 0; i < kStreams; ++i) {
        DmaStreamModel& s = streams[i];
        s = DmaStreamModel{};
        s.controller = &hostDMA[i / 8].regs;
        s.regs = &hostDMA[i / 8].Stream[i % 8];
        s.number = static_cast<uint32_t>(i % 8);
        s.irq = kIrq[i];
        s.isr = s.number < 4 ? &s.controller->LISR.bits : &s.controller->HISR.bits;
        s.shift = kFlagShift[s.number % 4];
        s.regs->FCR.bits = kFcrReset;
    }
}
ModelReset dmaReset{&reset};

// The stream whose register `reg` is; `offset` is the register's offset
// in the stream (CR = 0 ... FCR = 0x14).
DmaStreamModel& streamOf(const volatile void* reg, uint32_t& offset) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(reg) - reinterpret_cast<uintptr_t>(hostDMA);
    const uintptr_t controller = a / sizeof(HostDmaController);
    const uint32_t inBlock = static_cast<uint32_t>(a % sizeof(HostDmaController)) - 0x10u;
    offset = inBlock % 0x18u;
    return streams[controller * 8 + inBlock / 0x18u];
}

uint32_t flagsOf(const DmaStreamModel& s) { return (*s.isr >> s.shift) & DMA_FLAG_ALL; }

// Flags whose interrupt is enabled, after a write of CR or FCR.
void updateInterruptFlags(DmaStreamModel& s) {
    const uint32_t cr = s.regs->CR.bits;
    uint32_t on = 0;
    if ((cr & DMA_SxCR_TCIE) != 0u) on |= DMA_FLAG_TCIF;
    if ((cr & DMA_SxCR_HTIE) != 0u) on |= DMA_FLAG_HTIF;
    if ((cr & DMA_SxCR_TEIE) != 0u) on |= DMA_FLAG_TEIF;
    if ((cr & DMA_SxCR_DMEIE) != 0u) on |= DMA_FLAG_DMEIF;
    if ((s.regs->FCR.bits & DMA_SxFCR_FEIE) != 0u) on |= DMA_FLAG_FEIF;
    s.interruptFlags = on;
}

void raise(DmaStreamModel& s, uint32_t flags) {
    *s.isr |= flags << s.shift;
    if ((flags & s.interruptFlags) != 0u) host::core().setPending(s.irq);
}

bool running(const DmaStreamModel& s) { return (s.regs->CR.bits & DMA_SxCR_EN) != 0u; }

uint32_t sizeOf(uint32_t field) { return field >= 2u ? 4u : field + 1u; }  // 00 byte, 01 half-word, 10 word

void start(DmaStreamModel& s) {
    DMA_Stream_TypeDef& r = *s.regs;
    // A stream enabled again after a normal-mode transfer ended (NDTR 0)
    // starts over with the count last programmed.
    if (r.NDTR.bits == 0u) r.NDTR.bits = s.programmed;
    s.length = r.NDTR.bits;
    const uint32_t cr = r.CR.bits;
    s.itemBytes = sizeOf((cr & DMA_SxCR_PSIZE) >> 11);
    s.memoryStep = (cr & DMA_SxCR_MINC) != 0u ? s.itemBytes : 0u;
    s.peripheralStep = (cr & DMA_SxCR_PINC) != 0u ? s.itemBytes : 0u;
    if ((cr & DMA_SxCR_DIR) == DMA_SxCR_DIR_1) hwreg::unmodelled(&r.CR, "memory-to-memory transfers not modelled");
    // Without the FIFO (direct mode) the memory size is the peripheral's;
    // packing between different sizes in FIFO mode is not modelled.
    if ((r.FCR.bits & DMA_SxFCR_DMDIS) != 0u && ((cr & DMA_SxCR_PSIZE) >> 11) != ((cr & DMA_SxCR_MSIZE) >> 13)) {
        hwreg::unmodelled(&r.CR, "data packing between PSIZE and MSIZE not modelled");
    }
}

// One item moved: NDTR counts down; half transfer when half the items
// are left (of an odd count, the smaller half: 2 of 5), transfer complete
// at the end.
void countOne(DmaStreamModel& s) {
    DMA_Stream_TypeDef& r = *s.regs;
    const uint32_t n = r.NDTR.bits - 1u;
    uint32_t flags = 0;
    if (n == s.length / 2u) flags |= DMA_FLAG_HTIF;
    if (n == 0u) {
        flags |= DMA_FLAG_TCIF;
        if ((r.CR.bits & DMA_SxCR_CIRC) != 0u) {
            r.NDTR.bits = s.length;
        } else {
            r.NDTR.bits = 0u;
            r.CR.bits &= ~DMA_SxCR_EN;  // the transfer has ended
        }
    } else {
        r.NDTR.bits = n;
    }
    if (flags != 0u) raise(s, flags);
}

uint32_t itemIndex(const DmaStreamModel& s) { return s.length - s.regs->NDTR.bits; }

uintptr_t memoryAt(const DmaStreamModel& s) {
    return s.address[1] + static_cast<uintptr_t>(itemIndex(s)) * s.memoryStep;
}

uintptr_t peripheralAt(const DmaStreamModel& s) {
    return s.address[0] + static_cast<uintptr_t>(itemIndex(s)) * s.peripheralStep;
}

// One transfer in the stream's direction.
void transfer(DmaStreamModel& s) {
    const uint32_t bytes = s.itemBytes;
    const uint32_t dir = s.regs->CR.bits & DMA_SxCR_DIR;
    uint32_t value = 0;
    if (dir == 0u) {  // peripheral to memory
        value = hwreg::busRead(peripheralAt(s), bytes);
        std::memcpy(reinterpret_cast<void*>(memoryAt(s)), &value, bytes);  // little-endian, as the chip
    } else if (dir == DMA_SxCR_DIR_0) {  // memory to peripheral
        std::memcpy(&value, reinterpret_cast<const void*>(memoryAt(s)), bytes);
        hwreg::busWrite(peripheralAt(s), value, bytes);
    } else {
        return;
    }
    countOne(s);
}

// The reference manual's request mapping: each request reaches one or two
// streams, each on a fixed channel.
struct Route {
    uint8_t stream;  // 0..15: DMA1 S0..S7, DMA2 S0..S7
    uint8_t channel;
};
struct Routes {
    Route route[3];
    uint8_t count;
};
constexpr Routes kRoutes[] = {
    {{{5, 3}}, 1},                   // Tim2Ch1: DMA1 S5 ch3
    {{{6, 3}}, 1},                   // Tim2Ch2: DMA1 S6 ch3
    {{{1, 3}}, 1},                   // Tim2Ch3: DMA1 S1 ch3
    {{{6, 3}, {7, 3}}, 2},           // Tim2Ch4: DMA1 S6 ch3, S7 ch3
    {{{1, 3}, {7, 3}}, 2},           // Tim2Up: DMA1 S1 ch3, S7 ch3
    {{{4, 5}}, 1},                   // Tim3Ch1: DMA1 S4 ch5
    {{{5, 5}}, 1},                   // Tim3Ch2: DMA1 S5 ch5
    {{{7, 5}}, 1},                   // Tim3Ch3: DMA1 S7 ch5
    {{{2, 5}}, 1},                   // Tim3Ch4: DMA1 S2 ch5
    {{{2, 5}}, 1},                   // Tim3Up: DMA1 S2 ch5
    {{{5, 4}, {7, 6}}, 2},           // Usart2Rx: DMA1 S5 ch4, S7 ch6
    {{{6, 4}}, 1},                   // Usart2Tx: DMA1 S6 ch4
    {{{9, 5}, {10, 5}}, 2},          // Usart6Rx: DMA2 S1 ch5, S2 ch5
    {{{14, 5}, {15, 5}}, 2},         // Usart6Tx: DMA2 S6 ch5, S7 ch5
    {{{10, 2}, {11, 3}, {13, 3}}, 3},  // Spi1Tx: DMA2 S2 ch2, S3 ch3, S5 ch3
    {{{4, 0}}, 1},                   // Spi2Tx: DMA1 S4 ch0
};

}  // namespace

namespace {
constexpr size_t kRequests = sizeof kRoutes / sizeof kRoutes[0];
// The route that served each request last: looked at first.
uint8_t lastRoute[kRequests];
void resetRoutes() { std::memset(lastRoute, 0, sizeof lastRoute); }
ModelReset routesReset{&resetRoutes};

bool serves(const DmaStreamModel& s, uint32_t channel) {
    const uint32_t cr = s.regs->CR.bits;
    return (cr & (DMA_SxCR_EN | DMA_SxCR_CHSEL)) == (DMA_SxCR_EN | (channel << DMA_SxCR_CHSEL_Pos)) &&
           s.regs->NDTR.bits != 0u;
}
}  // namespace

DmaStreamModel* dmaServing(DmaRequest request) {
    const size_t r = static_cast<size_t>(request);
    const Routes& routes = kRoutes[r];
    const Route& last = routes.route[lastRoute[r]];
    if (serves(streams[last.stream], last.channel)) return &streams[last.stream];
    for (uint8_t i = 0; i < routes.count; ++i) {
        const Route& route = routes.route[i];
        if (serves(streams[route.stream], route.channel)) {
            lastRoute[r] = i;
            return &streams[route.stream];
        }
    }
    return nullptr;
}

namespace {

struct RequestSource {
    DmaRequestPoll poll = nullptr;
    void* ctx = nullptr;
};
RequestSource sources[kRequests];

// A stream just enabled: the level requests routed to it on its channel
// that are up now are served.
void servePending(const DmaStreamModel& s) {
    const auto index = static_cast<uint8_t>(&s - streams);
    const uint32_t channel = (s.regs->CR.bits & DMA_SxCR_CHSEL) >> DMA_SxCR_CHSEL_Pos;
    for (size_t r = 0; r < kRequests; ++r) {
        if (sources[r].poll == nullptr) continue;
        for (uint8_t i = 0; i < kRoutes[r].count; ++i) {
            if (kRoutes[r].route[i].stream == index && kRoutes[r].route[i].channel == channel) {
                sources[r].poll(sources[r].ctx);
            }
        }
    }
}

}  // namespace

void dmaRequestSource(DmaRequest request, DmaRequestPoll poll, void* ctx) {
    sources[static_cast<size_t>(request)] = RequestSource{poll, ctx};
}

bool dmaRequest(DmaRequest request) {
    DmaStreamModel* s = dmaServing(request);
    if (s == nullptr) return false;
    transfer(*s);
    return true;
}

uint32_t dmaLength(const DmaStreamModel* s) { return s->length; }

uintptr_t dmaNextMemory(const DmaStreamModel* s) { return memoryAt(*s); }

uintptr_t dmaAdvance(DmaStreamModel* s, uint32_t items) {
    DMA_Stream_TypeDef& r = *s->regs;
    const uint32_t half = s->length / 2u;
    while (items > 0u) {
        const uint32_t n = r.NDTR.bits;
        if (!running(*s) || n == 0u) return 0u;
        // Items up to the next point that raises a flag (half, end): all
        // but the last of them are plain count-downs.
        const uint32_t toFlag = n > half && half != 0u ? n - half : n;
        const uint32_t step = items < toFlag ? items : toFlag;
        r.NDTR.bits = n - step + 1u;
        countOne(*s);
        items -= step;
    }
    return running(*s) ? memoryAt(*s) : 0u;
}

}  // namespace halhost

namespace hwreg {

using halhost::DmaStreamModel;

void dmaIsrWrite(volatile uint32_t&, uint32_t) {}  // read-only

uint32_t dmaIfcrRead(const volatile uint32_t&, uint32_t) { return 0u; }  // write-only

// Writing 1 clears the flag at the same position in LISR or HISR.
void dmaIfcrWrite(volatile uint32_t& reg, uint32_t value) {
    constexpr uint32_t kFlagBits = 0x0F7D0F7Du;  // six-bit groups at 0, 6, 16, 22, bit 1 of each reserved
    DMA_TypeDef& c = *HW_BLOCK_OF(DMA_TypeDef, LIFCR, reg);
    const bool low = &reg == &c.LIFCR.bits;
    if ((value & kFlagBits) != 0u) (low ? c.LISR.bits : c.HISR.bits) &= ~(value & kFlagBits);
}

void dmaCrWrite(volatile uint32_t& reg, uint32_t value) {
    uint32_t offset = 0;
    DmaStreamModel& s = halhost::streamOf(&reg, offset);
    const uint32_t before = reg;
    if ((before & DMA_SxCR_EN) != 0u) {
        // Running: only the interrupt enables and EN itself can change.
        reg = (before & ~halhost::kInterruptEnables) | (value & halhost::kInterruptEnables);
        halhost::updateInterruptFlags(s);
        if ((value & DMA_SxCR_EN) == 0u) {
            // Disabled by software: it stops (no item is in flight here)
            // and says so with TCIF.
            reg &= ~DMA_SxCR_EN;
            halhost::raise(s, DMA_FLAG_TCIF);
        } else if ((halhost::flagsOf(s) & s.interruptFlags) != 0u) {
            host::core().setPending(s.irq);
        }
        return;
    }
    checkBits(reg, value, halhost::kModelledCr);
    reg = value & ~DMA_SxCR_EN;
    halhost::updateInterruptFlags(s);
    if ((value & DMA_SxCR_EN) != 0u) {
        halhost::start(s);
        reg |= DMA_SxCR_EN;
        halhost::servePending(s);
    }
}

void dmaNdtrWrite(volatile uint32_t& reg, uint32_t value) {
    uint32_t offset = 0;
    DmaStreamModel& s = halhost::streamOf(&reg, offset);
    if (halhost::running(s)) return;  // read-only while the stream runs
    reg = value & 0xFFFFu;
    s.programmed = reg;
}

void dmaAddressWrite(volatile uint32_t& reg, uintptr_t address) {
    uint32_t offset = 0;
    DmaStreamModel& s = halhost::streamOf(&reg, offset);
    if (halhost::running(s)) return;  // protected while the stream runs
    reg = static_cast<uint32_t>(address);
    s.address[(offset - offsetof(DMA_Stream_TypeDef, PAR)) / 4u] = address;
}

// FTH, DMDIS and FEIE; FS is status (the FIFO is always empty here).
void dmaFcrWrite(volatile uint32_t& reg, uint32_t value) {
    uint32_t offset = 0;
    DmaStreamModel& s = halhost::streamOf(&reg, offset);
    const uint32_t writable = halhost::running(s) ? DMA_SxFCR_FEIE : (DMA_SxFCR_FTH | DMA_SxFCR_DMDIS | DMA_SxFCR_FEIE);
    reg = ((reg & ~writable) | (value & writable) | halhost::kFcrEmpty);
    halhost::updateInterruptFlags(s);
}

}  // namespace hwreg
