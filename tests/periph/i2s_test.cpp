// SPI1/SPI2 in I2S mode through their registers: the frame rate from I2SDIV,
// ODD, MCKOE and the data format at the PLLI2S clock, the samples handed to
// the board at each buffer half with the stream's half and complete flags;
// and the HAL's I2S operations against the model.  The clocks are the
// firmware's: 100 MHz core, PLLI2S 10 MHz / 5 x 149 / 2 = 149 MHz.

#include <vector>

#include "chip/bench_clock.h"
#include "cmsis_os.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

void configureI2sClock() {
    RCC_PeriphCLKInitTypeDef periph{};
    periph.PeriphClockSelection = RCC_PERIPHCLK_I2S;
    periph.PLLI2S.PLLI2SM = 5;
    periph.PLLI2S.PLLI2SN = 149;
    periph.PLLI2S.PLLI2SR = 2;
    HAL_RCCEx_PeriphCLKConfig(&periph);
}

void clockedFirmware() {
    HAL_Init();
    host::configureBenchClock();
    configureI2sClock();
    osKernelStart();
}

constexpr double kI2sClockHz = 149e6;

struct Half {
    sim::TruePs time;
    uint8_t i2s;
    std::vector<uint16_t> words;
};

class I2s : public testsupport::SimFixture {
protected:
    I2s() {
        boot(&clockedFirmware);
        board.onI2s([this](sim::TruePs t, uint8_t i2s, const uint16_t* w, size_t n) {
            halves.push_back({t, i2s, std::vector<uint16_t>(w, w + n)});
        });
    }
    std::vector<Half> halves;
};

uint16_t buffer[32];

TEST_F(I2s, FrameRateFollowsTheDividersAndTheFormatAtThePllI2sClock) {
    struct Case {
        const char* name;
        SPI_TypeDef* spi;
        DMA_Stream_TypeDef* stream;
        uint32_t channel;
        uint32_t i2spr;   // I2SDIV | ODD | MCKOE
        uint32_t format;  // DATLEN | CHLEN
        uint32_t items;   // half-words in the buffer
        double clocksPerFrame;  // I2S clocks per frame, over t
        double framesPerHalf;
    };
    const uint32_t odd = SPI_I2SPR_ODD, mck = SPI_I2SPR_MCKOE;
    const Case cases[] = {
        // The 24-bit DAC: master clock on, t = 73: Fs = 149 MHz / (256 x 73).
        {"24-bit, MCK", SPI2, DMA1_Stream4, 0u, 36u | odd | mck, SPI_I2SCFGR_DATLEN_0 | SPI_I2SCFGR_CHLEN, 32, 256,
         4},
        // The 16-bit DAC: 16-bit data in 32-bit channels, t = 291.
        {"16-bit in 32, no MCK", SPI1, DMA2_Stream2, 2u, 145u | odd, SPI_I2SCFGR_CHLEN, 16, 64, 4},
        // 16-bit channels without the master clock: 32 bit clocks a frame.
        {"16-bit, no MCK", SPI1, DMA2_Stream2, 2u, 100u, 0u, 16, 32, 4},
        // 32-bit data: four half-words a frame.
        {"32-bit, no MCK", SPI2, DMA1_Stream4, 0u, 50u | odd, SPI_I2SCFGR_DATLEN_1 | SPI_I2SCFGR_CHLEN, 16, 64, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        halves.clear();
        for (uint32_t i = 0; i < c.items; i++) buffer[i] = static_cast<uint16_t>(0x100 * (i + 1));
        c.stream->CR = 0u;
        c.stream->PAR = reinterpret_cast<uintptr_t>(&c.spi->DR);
        c.stream->M0AR = reinterpret_cast<uintptr_t>(buffer);
        c.stream->NDTR = c.items;
        c.stream->CR = (c.channel << DMA_SxCR_CHSEL_Pos) | DMA_SxCR_DIR_0 | DMA_SxCR_MINC | (1u << 11) |
                       (1u << 13) | DMA_SxCR_CIRC;
        c.stream->CR = c.stream->CR | DMA_SxCR_EN;
        c.spi->I2SPR = c.i2spr;
        c.spi->I2SCFGR = SPI_I2SCFGR_I2SMOD | (2u << 8) | c.format;  // master transmit
        c.spi->I2SCFGR = c.spi->I2SCFGR | SPI_I2SCFGR_I2SE;
        c.spi->CR2 = SPI_CR2_TXDMAEN;
        const sim::TruePs start = engine.now();
        runFor(0.1);
        c.spi->I2SCFGR = 0u;
        c.stream->CR = 0u;

        const double t = 2.0 * (c.i2spr & 0xFFu) + ((c.i2spr & odd) != 0u ? 1 : 0);
        const double halfPs = c.framesPerHalf * c.clocksPerFrame * t / kI2sClockHz * 1e12;
        ASSERT_GT(halves.size(), 100u);
        EXPECT_EQ(halves[0].time, start);  // the first half plays at once
        // Halves at exact fractions of core cycles: within two cycles (20 ns)
        // of the ideal time after any number of them.
        const size_t last = halves.size() - 1;
        EXPECT_NEAR(static_cast<double>(halves[last].time - start), last * halfPs, 20'000.0);
        // Each half as it is in memory, first half and second in turn.
        const size_t n = c.items / 2;
        EXPECT_EQ(halves[0].words, std::vector<uint16_t>(buffer, buffer + n));
        EXPECT_EQ(halves[1].words, std::vector<uint16_t>(buffer + n, buffer + 2 * n));
        EXPECT_EQ(halves[2].words, halves[0].words);
    }
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(I2s, EachBoundaryCountsTheHalfOffTheStreamWithItsFlag) {
    SPI1->I2SPR = 145u | SPI_I2SPR_ODD;
    SPI1->I2SCFGR = SPI_I2SCFGR_I2SMOD | (2u << 8) | SPI_I2SCFGR_CHLEN;
    DMA2_Stream2->PAR = reinterpret_cast<uintptr_t>(&SPI1->DR);
    DMA2_Stream2->M0AR = reinterpret_cast<uintptr_t>(buffer);
    DMA2_Stream2->NDTR = 16u;
    DMA2_Stream2->CR = (2u << DMA_SxCR_CHSEL_Pos) | DMA_SxCR_DIR_0 | DMA_SxCR_MINC | (1u << 11) | (1u << 13) |
                       DMA_SxCR_CIRC | DMA_SxCR_EN;
    SPI1->I2SCFGR = SPI1->I2SCFGR | SPI_I2SCFGR_I2SE;
    // Enabled, but no request yet: nothing plays.
    runFor(0.001);
    EXPECT_TRUE(halves.empty());
    SPI1->CR2 = SPI_CR2_TXDMAEN;
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_EQ(DMA2_Stream2->NDTR, 16u);
    const double halfS = 4 * 64 * 291 / kI2sClockHz;
    const uint32_t ht = DMA_FLAG_HTIF << 16, tc = DMA_FLAG_TCIF << 16;  // Stream2 in LISR
    runFor(halfS * 1.01);
    EXPECT_EQ(halves.size(), 2u);
    EXPECT_EQ(DMA2_Stream2->NDTR, 8u);
    EXPECT_EQ(DMA2->LISR, ht);
    runFor(halfS);
    EXPECT_EQ(DMA2_Stream2->NDTR, 16u);  // reloaded
    EXPECT_EQ(DMA2->LISR, ht | tc);
    EXPECT_EQ(SPI1->SR & (SPI_SR_TXE | SPI_SR_BSY), SPI_SR_TXE | SPI_SR_BSY);
    // The interface off: no more halves.
    SPI1->I2SCFGR = SPI1->I2SCFGR & ~SPI_I2SCFGR_I2SE;
    const size_t played = halves.size();
    runFor(0.01);
    EXPECT_EQ(halves.size(), played);
    EXPECT_EQ(SPI1->SR & SPI_SR_BSY, 0u);
}

// ---- the HAL's I2S operations on the model

I2S_HandleTypeDef hi2s;
DMA_HandleTypeDef hdmaTx;
uint16_t frames[32];
int halfCalls = 0, fullCalls = 0;
HAL_StatusTypeDef initStatus = HAL_ERROR, startStatus = HAL_ERROR, secondStatus = HAL_OK;
uint32_t i2spr = 0, i2scfgr = 0, extCfgr = 0;

void dma1Stream4Handler() { HAL_DMA_IRQHandler(&hdmaTx); }

void halI2sMain() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + DMA1_Stream4_IRQn] = &dma1Stream4Handler;
    hostInstallVectorTable(table, kVectorCount);
    HAL_Init();
    host::configureBenchClock();
    configureI2sClock();
    HAL_NVIC_SetPriority(DMA1_Stream4_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(DMA1_Stream4_IRQn);
    halfCalls = fullCalls = 0;
    hdmaTx = DMA_HandleTypeDef{};
    hdmaTx.Instance = DMA1_Stream4;
    hdmaTx.Init.Channel = DMA_CHANNEL_0;
    hdmaTx.Init.Direction = DMA_MEMORY_TO_PERIPH;
    hdmaTx.Init.MemInc = DMA_MINC_ENABLE;
    hdmaTx.Init.PeriphDataAlignment = DMA_PDATAALIGN_HALFWORD;
    hdmaTx.Init.MemDataAlignment = DMA_MDATAALIGN_HALFWORD;
    hdmaTx.Init.Mode = DMA_CIRCULAR;
    hdmaTx.Init.FIFOMode = DMA_FIFOMODE_ENABLE;
    hdmaTx.Init.FIFOThreshold = DMA_FIFO_THRESHOLD_HALFFULL;
    HAL_DMA_Init(&hdmaTx);
    hi2s = I2S_HandleTypeDef{};
    hi2s.Instance = SPI2;
    hi2s.Init.Mode = I2S_MODE_MASTER_TX;
    hi2s.Init.Standard = I2S_STANDARD_MSB;
    hi2s.Init.DataFormat = I2S_DATAFORMAT_24B;
    hi2s.Init.MCLKOutput = I2S_MCLKOUTPUT_ENABLE;
    hi2s.Init.AudioFreq = I2S_AUDIOFREQ_8K;
    hi2s.Init.FullDuplexMode = I2S_FULLDUPLEXMODE_ENABLE;
    initStatus = HAL_I2S_Init(&hi2s);
    i2spr = SPI2->I2SPR;
    i2scfgr = SPI2->I2SCFGR;
    extCfgr = I2S2ext->I2SCFGR;
    __HAL_LINKDMA(&hi2s, hdmatx, hdmaTx);
    // 24-bit data: the size counts samples, two half-words each.
    startStatus = HAL_I2S_Transmit_DMA(&hi2s, frames, 16);
    secondStatus = HAL_I2S_Transmit_DMA(&hi2s, frames, 16);
    osKernelStart();
}

class I2sHal : public I2s {};

TEST_F(I2sHal, InitChoosesTheDividerAndCircularTransmitCallsBackAtEachHalf) {
    boot(&halI2sMain);
    EXPECT_EQ(initStatus, HAL_OK);
    // 149 MHz / 256 / 8 kHz = 72.75: t = 73, I2SDIV 36 and ODD.
    EXPECT_EQ(i2spr, 36u | SPI_I2SPR_ODD | SPI_I2SPR_MCKOE);
    EXPECT_EQ(i2scfgr, SPI_I2SCFGR_I2SMOD | (2u << 8) | (1u << 4) | SPI_I2SCFGR_DATLEN_0 | SPI_I2SCFGR_CHLEN);
    // Full duplex: the second line as slave receiver, same standard and format.
    EXPECT_EQ(extCfgr, SPI_I2SCFGR_I2SMOD | (1u << 8) | (1u << 4) | SPI_I2SCFGR_DATLEN_0 | SPI_I2SCFGR_CHLEN);
    EXPECT_EQ(startStatus, HAL_OK);
    EXPECT_EQ(secondStatus, HAL_BUSY);  // running already
    EXPECT_EQ(DMA1_Stream4->NDTR, 32u);
    // 32 half-words = 8 frames: a half every four frames, 4 / 7972.6 Hz.
    const double halfS = 4.0 * 256 * 73 / kI2sClockHz;
    halves.clear();
    runFor(100 * halfS + halfS / 2);
    EXPECT_EQ(halves.size(), 100u);
    EXPECT_EQ(halfCalls, 50);
    EXPECT_EQ(fullCalls, 50);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

TEST_F(I2sHal, InitRefusesADividerOutOfRange) {
    boot(&clockedFirmware);
    I2S_HandleTypeDef h{};
    h.Instance = SPI1;
    h.Init.Mode = I2S_MODE_MASTER_TX;
    h.Init.DataFormat = I2S_DATAFORMAT_16B;
    h.Init.MCLKOutput = I2S_MCLKOUTPUT_ENABLE;
    h.Init.AudioFreq = 192000;  // 149 MHz / 256 / 192 kHz: t = 3, I2SDIV 1
    EXPECT_EQ(HAL_I2S_Init(&h), HAL_ERROR);
    EXPECT_EQ(SPI1->I2SPR & (SPI_I2SPR_I2SDIV | SPI_I2SPR_ODD), 2u);
}

}  // namespace

void HAL_I2S_TxHalfCpltCallback(I2S_HandleTypeDef* h) {
    if (h == &hi2s) ++halfCalls;
}
void HAL_I2S_TxCpltCallback(I2S_HandleTypeDef* h) {
    if (h == &hi2s) ++fullCalls;
}
