// SPI1 and SPI2 in I2S mode (I2SMOD), as master transmitters fed by their
// transmit DMA streams (SPI1_TX, SPI2_TX).
//
// The frame rate follows from the registers: with t = 2 I2SDIV + ODD, a
// frame lasts 256 t cycles of the I2S clock (PLLI2S R output) when the
// master clock is on (MCKOE), else 32 t or 64 t for 16- or 32-bit channels
// (a 32-bit channel whenever CHLEN is set or the data are 24 or 32 bits).
// A frame carries two channels: two half-words, or four for 24- and 32-bit
// data (high half first).  Because the PLLI2S and the core clock share one
// input, the length of a buffer half in core cycles is an exact fraction,
// and the half boundaries are scheduled at exact cycle counts (no drift
// over any run length).
//
// The interface plays once I2SE and TXDMAEN are both set in master
// transmit mode and its stream runs.  At each boundary the stream has
// finished reading the half just played: it counts those items off in one
// go (raising half or full transfer, whose interrupt lets the firmware
// refill that half), and the samples of the half that starts to play are
// handed to the board as they are in memory at that moment.  Reading a
// whole half at once stands in for the FIFO reading ahead; the firmware
// only rewrites a half after it has been read, so the samples are the
// same.  NDTR therefore moves at the boundaries only.
//
// I2S2ext, the second data line of I2S2 for full duplex, takes its
// configuration (slave, on I2S2's clocks) and plays nothing.
//
// Not modelled: SPI mode, slave and receive configurations, single data
// written to DR by the core, the underrun and channel-side flags.

#include <cstring>
#include <initializer_list>

#include "dma_model.h"
#include "hal_host.h"
#include "stm32f4xx.h"

SPI_TypeDef hostSPI1, hostSPI2, hostI2S2ext;

namespace halhost {
namespace {

constexpr uint32_t kMasterTransmit = 2u << 8;  // I2SCFG = 10

struct I2sModel {
    SPI_TypeDef* regs = nullptr;
    uint8_t number = 0;  // 1 or 2: the board's name of the stream
    DmaRequest request = DmaRequest::Spi1Tx;
    bool playing = false;
    uint32_t halfItems = 0;  // half-words per buffer half
    // Length of a buffer half in core cycles: whole + rest / den.
    Cycles halfWhole = 0;
    uint64_t halfRest = 0;
    uint64_t halfDen = 1;
    Cycles nextBoundary = 0;
    uint64_t restAcc = 0;
    simport::EventId event = 0;
};
I2sModel models[3];  // SPI1, SPI2, I2S2ext

const char* const kRegisterNames[] = {"CR1", "CR2", "SR", "DR", "CRCPR", "RXCRCR", "TXCRCR", "I2SCFGR", "I2SPR"};
hwreg::BlockName names[] = {
    {"SPI1", &hostSPI1, sizeof hostSPI1, kRegisterNames, 9},
    {"SPI2", &hostSPI2, sizeof hostSPI2, kRegisterNames, 9},
    {"I2S2ext", &hostI2S2ext, sizeof hostI2S2ext, kRegisterNames, 9},
};

void reset() {
    std::memset(static_cast<void*>(&hostSPI1), 0, sizeof hostSPI1);
    std::memset(static_cast<void*>(&hostSPI2), 0, sizeof hostSPI2);
    std::memset(static_cast<void*>(&hostI2S2ext), 0, sizeof hostI2S2ext);
    for (SPI_TypeDef* r : {&hostSPI1, &hostSPI2, &hostI2S2ext}) {
        r->SR.bits = SPI_SR_TXE;
        r->I2SPR.bits = 2u;
    }
    models[0] = I2sModel{};
    models[0].regs = &hostSPI1;
    models[0].number = 1;
    models[0].request = DmaRequest::Spi1Tx;
    models[1] = I2sModel{};
    models[1].regs = &hostSPI2;
    models[1].number = 2;
    models[1].request = DmaRequest::Spi2Tx;
    models[2] = I2sModel{};
    models[2].regs = &hostI2S2ext;
    models[2].number = 0;  // no stream of its own to the board
}
ModelReset i2sReset{&reset};

I2sModel& modelOf(const volatile void* reg) {
    const auto a = reinterpret_cast<uintptr_t>(reg);
    for (I2sModel& m : models) {
        const auto base = reinterpret_cast<uintptr_t>(m.regs);
        if (a >= base && a < base + sizeof(SPI_TypeDef)) return m;
    }
    return models[0];
}

void boundary(void* ctx);

void scheduleNext(I2sModel& m) {
    m.nextBoundary += m.halfWhole;
    m.restAcc += m.halfRest;
    if (m.restAcc >= m.halfDen) {
        m.restAcc -= m.halfDen;
        ++m.nextBoundary;
    }
    m.event = port().atCycle(m.nextBoundary, &boundary, &m);
}

void playHalf(I2sModel& m, uintptr_t memory) {
    port().i2sSamples(m.number, reinterpret_cast<const uint16_t*>(memory), m.halfItems);
}

void boundary(void* ctx) {
    I2sModel& m = *static_cast<I2sModel*>(ctx);
    m.event = 0;
    if (!m.playing) return;
    scheduleNext(m);
    DmaStreamModel* s = dmaServing(m.request);
    if (s == nullptr) return;  // the stream was stopped: nothing new to play
    const uintptr_t next = dmaAdvance(s, m.halfItems);
    if (next != 0u) playHalf(m, next);
}

void stop(I2sModel& m) {
    m.playing = false;
    if (m.event != 0) port().cancel(m.event);
    m.event = 0;
}

void start(I2sModel& m) {
    const SPI_TypeDef& r = *m.regs;
    DmaStreamModel* s = dmaServing(m.request);
    if (s == nullptr) return;  // no stream to feed it yet
    const uint32_t cfgr = r.I2SCFGR.bits;
    const uint32_t pr = r.I2SPR.bits;
    uint32_t div = pr & SPI_I2SPR_I2SDIV;
    if (div < 2u) {
        // I2SDIV 0 and 1 are forbidden; taken as 2.
        hwreg::unmodelled(&r.I2SPR, "I2SDIV below 2 (forbidden) taken as 2");
        div = 2u;
    }
    const uint32_t i2sClock = i2sClockHz();
    if (i2sClock == 0u) {
        hwreg::unmodelled(&r.I2SCFGR, "enabled without its clock (PLLI2S off): nothing plays");
        return;
    }
    const uint64_t t = 2u * div + ((pr & SPI_I2SPR_ODD) != 0u ? 1u : 0u);
    const bool wideData = (cfgr & SPI_I2SCFGR_DATLEN) != 0u;
    const bool longChannel = wideData || (cfgr & SPI_I2SCFGR_CHLEN) != 0u;
    const uint64_t clocksPerFrame = (pr & SPI_I2SPR_MCKOE) != 0u ? 256u : (longChannel ? 64u : 32u);
    const uint64_t itemsPerFrame = wideData ? 4u : 2u;
    m.halfItems = dmaLength(s) / 2u;
    const uint64_t framesPerHalf = m.halfItems / itemsPerFrame;
    const uint64_t num = framesPerHalf * clocksPerFrame * t * hclkHz();
    m.halfDen = i2sClock;
    m.halfWhole = num / m.halfDen;
    m.halfRest = num % m.halfDen;
    m.restAcc = 0;
    m.nextBoundary = cycles();
    m.playing = true;
    if (m.event != 0) port().cancel(m.event);
    scheduleNext(m);
    playHalf(m, dmaNextMemory(s));
}

// Plays while enabled in master transmit mode with its DMA request on.
void update(I2sModel& m) {
    const uint32_t cfgr = m.regs->I2SCFGR.bits;
    const bool on = (cfgr & SPI_I2SCFGR_I2SMOD) != 0u && (cfgr & SPI_I2SCFGR_I2SE) != 0u &&
                    (cfgr & SPI_I2SCFGR_I2SCFG) == kMasterTransmit && (m.regs->CR2.bits & SPI_CR2_TXDMAEN) != 0u;
    if (on && !m.playing) {
        start(m);
    } else if (!on && m.playing) {
        stop(m);
    }
}

}  // namespace
}  // namespace halhost

namespace hwreg {

using halhost::I2sModel;

// TXE: the stream keeps the transmit buffer fed; BSY while playing.
uint32_t spiSrRead(const volatile uint32_t& reg, uint32_t mask) {
    const I2sModel& m = halhost::modelOf(&reg);
    return (SPI_SR_TXE | (m.playing ? SPI_SR_BSY : 0u)) & mask;
}

void spiDrWrite(volatile uint32_t& reg, uint32_t value) {
    unmodelled(&reg, "data written by the core not modelled (the stream feeds the interface)");
    reg = value & 0xFFFFu;
}

void spiControlWrite(volatile uint32_t& reg, uint32_t value) {
    I2sModel& m = halhost::modelOf(&reg);
    SPI_TypeDef& r = *m.regs;
    if (&reg == &r.CR2.bits) {
        checkBits(reg, value, SPI_CR2_TXDMAEN);
        reg = value & 0xF7u;
    } else if (&reg == &r.I2SCFGR.bits) {
        const uint32_t i2sModes = SPI_I2SCFGR_I2SMOD | SPI_I2SCFGR_I2SE | SPI_I2SCFGR_I2SCFG | SPI_I2SCFGR_I2SSTD |
                                  SPI_I2SCFGR_DATLEN | SPI_I2SCFGR_CHLEN | SPI_I2SCFGR_CKPOL | SPI_I2SCFGR_PCMSYNC;
        checkBits(reg, value, i2sModes);
        if ((value & SPI_I2SCFGR_I2SE) != 0u &&
            ((value & SPI_I2SCFGR_I2SCFG) != halhost::kMasterTransmit || m.number == 0)) {
            unmodelled(&reg, "I2S slave or receive configuration not modelled");
        }
        reg = value & 0x0FBFu;
    } else {
        checkBits(reg, value, SPI_I2SPR_I2SDIV | SPI_I2SPR_ODD | SPI_I2SPR_MCKOE);
        reg = value & 0x03FFu;
    }
    halhost::update(m);
}

}  // namespace hwreg
