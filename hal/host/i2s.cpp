// SPI1 and SPI2 in I2S mode: master transmitters fed by circular DMA.
//
// The frame rate comes from the PLLI2S clock and the divider that
// HAL_I2S_Init computes as the vendor driver does; because the PLLI2S and
// the core clock share one input, the length of a buffer half in core
// cycles is an exact fraction, and the half boundaries are scheduled at
// exact cycle counts (no drift over any run length).
//
// At each boundary the DMA has finished reading the half just played: the
// stream counts those items off in one go (raising half or full transfer,
// whose interrupt lets the firmware refill that half), and the samples of
// the half that starts to play are handed to the board as they are in
// memory at that moment.  Reading a whole half at once stands in for the
// FIFO reading ahead; the firmware only rewrites a half after it has been
// read, so the samples are the same.

#include "dma_model.h"
#include "hal_host.h"

SPI_TypeDef hostSPI1, hostSPI2;

namespace halhost {
namespace {

constexpr uint32_t kI2sCfgMod = 1u << 11;  // I2SCFGR.I2SMOD
constexpr uint32_t kI2sCfgE = 1u << 10;    // I2SCFGR.I2SE
constexpr uint32_t kI2sPrOdd = 1u << 8;    // I2SPR.ODD
constexpr uint32_t kI2sPrMckoe = 1u << 9;  // I2SPR.MCKOE

struct I2sModel {
    SPI_TypeDef* regs = nullptr;
    uint8_t number = 0;  // 1 or 2: the board's name of the stream
    I2S_HandleTypeDef* handle = nullptr;
    DmaStreamModel* stream = nullptr;
    uint32_t halfItems = 0;  // 16-bit items per buffer half
    // Length of a buffer half in core cycles: whole + rest / den.
    Cycles halfWhole = 0;
    uint64_t halfRest = 0;
    uint64_t halfDen = 1;
    Cycles nextBoundary = 0;
    uint64_t restAcc = 0;
    simport::EventId event = 0;
};
I2sModel models[2];

void reset() {
    hostSPI1 = SPI_TypeDef{};
    hostSPI2 = SPI_TypeDef{};
    models[0] = I2sModel{};
    models[0].regs = &hostSPI1;
    models[0].number = 1;
    models[1] = I2sModel{};
    models[1].regs = &hostSPI2;
    models[1].number = 2;
}
ModelReset i2sReset{&reset};

I2sModel* modelOf(const SPI_TypeDef* regs) {
    for (I2sModel& m : models) {
        if (m.regs == regs) return &m;
    }
    return nullptr;
}

// Channels of 32 bits (every format but plain 16-bit data).
bool longChannel(const I2S_InitTypeDef& init) { return init.DataFormat != I2S_DATAFORMAT_16B; }
// 24- and 32-bit data move as two half-word transfers per sample.
bool twoTransfersPerSample(const I2S_InitTypeDef& init) {
    return init.DataFormat == I2S_DATAFORMAT_24B || init.DataFormat == I2S_DATAFORMAT_32B;
}

// The divider t = 2 I2SDIV + ODD for the audio frequency, rounded to
// nearest: with the master clock on, a frame lasts 256 t I2S clocks (the
// master clock is 256 times the frame rate), else one bit clock of t I2S
// clocks per bit of the frame (two channels of 16 or 32 bits).
uint32_t dividerOf(const I2S_InitTypeDef& init, uint32_t i2sClock, uint32_t* clocksPerFrame) {
    const bool mck = init.MCLKOutput == I2S_MCLKOUTPUT_ENABLE;
    const uint32_t frameBits = longChannel(init) ? 64u : 32u;
    const uint32_t audio = init.AudioFreq == 0 ? 1 : init.AudioFreq;
    uint32_t t = 0;
    if (mck) {
        const uint32_t per = 256u;
        t = static_cast<uint32_t>(((static_cast<uint64_t>(i2sClock) / per) * 10u / audio + 5u) / 10u);
        *clocksPerFrame = per;
    } else {
        t = static_cast<uint32_t>(((static_cast<uint64_t>(i2sClock) / frameBits) * 10u / audio + 5u) / 10u);
        *clocksPerFrame = frameBits;
    }
    if (t < 4) t = 4;  // I2SDIV of 0 or 1 is not allowed; the chip uses 2
    return t;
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

void playHalf(I2sModel& m) {
    const auto* words = reinterpret_cast<const uint16_t*>(dmaNextAddress(m.stream));
    port().i2sSamples(m.number, words, m.halfItems);
}

void boundary(void* ctx) {
    I2sModel& m = *static_cast<I2sModel*>(ctx);
    m.event = 0;
    if (!dmaActive(m.stream) || (m.regs->I2SCFGR & kI2sCfgE) == 0u) {
        return;  // the stream or the interface was stopped
    }
    scheduleNext(m);
    dmaAdvance(m.stream, m.halfItems);
    if (dmaActive(m.stream)) {
        playHalf(m);
    }
}

void dmaHalfDone(DMA_HandleTypeDef* hdma) {
    HAL_I2S_TxHalfCpltCallback(static_cast<I2S_HandleTypeDef*>(hdma->Parent));
}
void dmaDone(DMA_HandleTypeDef* hdma) {
    HAL_I2S_TxCpltCallback(static_cast<I2S_HandleTypeDef*>(hdma->Parent));
}
void dmaError(DMA_HandleTypeDef* hdma) {
    auto* hi2s = static_cast<I2S_HandleTypeDef*>(hdma->Parent);
    hi2s->ErrorCode |= 0x08u;  // DMA error
    hi2s->State = HAL_I2S_STATE_READY;
    HAL_I2S_ErrorCallback(hi2s);
}

}  // namespace
}  // namespace halhost

using namespace halhost;

__attribute__((weak)) void HAL_I2S_MspInit(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_TxHalfCpltCallback(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_TxCpltCallback(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_ErrorCallback(I2S_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_I2S_Init(I2S_HandleTypeDef* hi2s) {
    if (hi2s == nullptr) return HAL_ERROR;
    I2sModel* m = modelOf(hi2s->Instance);
    if (m == nullptr) return HAL_ERROR;
    if (hi2s->State == HAL_I2S_STATE_RESET) {
        hi2s->Lock = HAL_UNLOCKED;
        HAL_I2S_MspInit(hi2s);  // pins, DMA links
    }
    hi2s->State = HAL_I2S_STATE_BUSY;
    uint32_t clocksPerFrame = 0;
    const uint32_t t = dividerOf(hi2s->Init, i2sClockHz(), &clocksPerFrame);
    SPI_TypeDef& r = *hi2s->Instance;
    r.I2SPR = (t / 2) | ((t & 1u) != 0 ? kI2sPrOdd : 0u) |
              (hi2s->Init.MCLKOutput == I2S_MCLKOUTPUT_ENABLE ? kI2sPrMckoe : 0u);
    r.I2SCFGR = kI2sCfgMod | hi2s->Init.Mode | hi2s->Init.Standard | hi2s->Init.DataFormat | hi2s->Init.CPOL;
    m->handle = hi2s;
    hi2s->ErrorCode = 0;
    hi2s->State = HAL_I2S_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2S_Transmit_DMA(I2S_HandleTypeDef* hi2s, uint16_t* data, uint16_t size) {
    if (hi2s == nullptr || data == nullptr || size == 0) return HAL_ERROR;
    I2sModel* m = modelOf(hi2s->Instance);
    if (m == nullptr || hi2s->hdmatx == nullptr) return HAL_ERROR;
    if (hi2s->State != HAL_I2S_STATE_READY) {
        return HAL_BUSY;
    }
    // Wider data goes as two half-word transfers per item.
    const uint32_t items = twoTransfersPerSample(hi2s->Init) ? 2u * size : size;
    hi2s->pTxBuffPtr = data;
    hi2s->TxXferSize = static_cast<uint16_t>(items);
    hi2s->TxXferCount = static_cast<uint16_t>(items);
    hi2s->ErrorCode = 0;
    hi2s->State = HAL_I2S_STATE_BUSY_TX;
    DMA_HandleTypeDef* hdma = hi2s->hdmatx;
    hdma->XferHalfCpltCallback = &dmaHalfDone;
    hdma->XferCpltCallback = &dmaDone;
    hdma->XferErrorCallback = &dmaError;
    if (HAL_DMA_Start_IT(hdma, reinterpret_cast<HAL_Address>(data), reinterpret_cast<HAL_Address>(&hi2s->Instance->DR),
                         items) != HAL_OK) {
        hi2s->State = HAL_I2S_STATE_READY;
        return HAL_ERROR;
    }
    m->stream = dmaStream(hdma->Instance);
    m->halfItems = items / 2;

    // A frame carries two channels: two items, or four when each sample
    // takes two.  One half of the buffer lasts halfItems / itemsPerFrame
    // frames.
    uint32_t clocksPerFrame = 0;
    const uint32_t i2sClock = i2sClockHz();
    const uint32_t t = dividerOf(hi2s->Init, i2sClock, &clocksPerFrame);
    const uint64_t itemsPerFrame = twoTransfersPerSample(hi2s->Init) ? 4u : 2u;
    const uint64_t framesPerHalf = m->halfItems / itemsPerFrame;
    const uint64_t num = framesPerHalf * clocksPerFrame * t * hclkHz();
    m->halfDen = i2sClock == 0 ? 1 : i2sClock;
    m->halfWhole = num / m->halfDen;
    m->halfRest = num % m->halfDen;
    m->restAcc = 0;
    m->nextBoundary = cycles();
    hi2s->Instance->I2SCFGR |= kI2sCfgE;
    if (m->event != 0) {
        port().cancel(m->event);
    }
    scheduleNext(*m);
    playHalf(*m);
    return HAL_OK;
}
