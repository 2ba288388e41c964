// SPI1 and SPI2 as I2S master transmitters: set-up (standard, data format,
// master clock, the clock divider for the audio frequency) and circular
// transmission by DMA with the half and complete callbacks.
//
// The divider: a frame lasts 256 t I2S clocks with the master clock on,
// else 32 t or 64 t (16- or 32-bit channels), t = 2 I2SDIV + ODD; t is the
// I2S clock over that many times the audio frequency, rounded to nearest.

#include "stm32f4xx_hal.h"

namespace {

// I2SDIV 0 and 1 are forbidden, and the field has 8 bits.
constexpr uint32_t kMinDiv = 2u;
constexpr uint32_t kMaxDiv = 0xFFu;
constexpr uint32_t kDmaErrorCode = 0x08u;
constexpr uint32_t kPrescalerErrorCode = 0x10u;

// The I2S clock: the PLLI2S R output, from the main PLL's source divided
// by PLLI2SM; 0 when taken from the external pin (not wired on this board)
// or when the PLLI2S is not locked.
uint32_t i2sClockHz() {
    if ((RCC->CFGR & RCC_CFGR_I2SSRC) != 0u || (RCC->CR & RCC_CR_PLLI2SRDY) == 0u) return 0u;
    const uint32_t cfgr = RCC->PLLI2SCFGR;
    const uint32_t m = cfgr & RCC_PLLI2SCFGR_PLLI2SM;
    const uint32_t n = (cfgr & RCC_PLLI2SCFGR_PLLI2SN) >> 6;
    const uint32_t r = (cfgr & RCC_PLLI2SCFGR_PLLI2SR) >> 28;
    if (m < 2u || r < 2u) return 0u;
    const uint64_t in = (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) != 0u ? HSE_VALUE : HSI_VALUE;
    return static_cast<uint32_t>(in / m * n / r);
}

bool validInstance(const SPI_TypeDef* spi) { return spi == SPI1 || spi == SPI2; }

// 24- and 32-bit data move as two half-word transfers per sample.
bool twoTransfersPerSample(uint32_t dataFormat) {
    return dataFormat == I2S_DATAFORMAT_24B || dataFormat == I2S_DATAFORMAT_32B;
}

I2S_HandleTypeDef* parentOf(DMA_HandleTypeDef* hdma) { return static_cast<I2S_HandleTypeDef*>(hdma->Parent); }

void dmaHalfDone(DMA_HandleTypeDef* hdma) { HAL_I2S_TxHalfCpltCallback(parentOf(hdma)); }

void dmaDone(DMA_HandleTypeDef* hdma) {
    I2S_HandleTypeDef* hi2s = parentOf(hdma);
    // A normal-mode transfer is over: the request goes off.
    if ((hdma->Instance->CR & DMA_SxCR_CIRC) == 0u) {
        hi2s->Instance->CR2 = hi2s->Instance->CR2 & ~SPI_CR2_TXDMAEN;
        hi2s->TxXferCount = 0;
        hi2s->State = HAL_I2S_STATE_READY;
    }
    HAL_I2S_TxCpltCallback(hi2s);
}

void dmaError(DMA_HandleTypeDef* hdma) {
    I2S_HandleTypeDef* hi2s = parentOf(hdma);
    hi2s->Instance->CR2 = hi2s->Instance->CR2 & ~SPI_CR2_TXDMAEN;
    hi2s->TxXferCount = 0;
    hi2s->ErrorCode |= kDmaErrorCode;
    hi2s->State = HAL_I2S_STATE_READY;
    HAL_I2S_ErrorCallback(hi2s);
}

}  // namespace

__attribute__((weak)) void HAL_I2S_MspInit(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_TxHalfCpltCallback(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_TxCpltCallback(I2S_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2S_ErrorCallback(I2S_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_I2S_Init(I2S_HandleTypeDef* hi2s) {
    if (hi2s == nullptr || !validInstance(hi2s->Instance)) return HAL_ERROR;
    if (hi2s->State == HAL_I2S_STATE_RESET) {
        hi2s->Lock = HAL_UNLOCKED;
        HAL_I2S_MspInit(hi2s);  // pins, DMA links
    }
    hi2s->State = HAL_I2S_STATE_BUSY;
    SPI_TypeDef* spi = hi2s->Instance;
    const I2S_InitTypeDef& init = hi2s->Init;

    // The configuration is written while the interface is off.
    spi->I2SCFGR = spi->I2SCFGR & ~(SPI_I2SCFGR_CHLEN | SPI_I2SCFGR_DATLEN | SPI_I2SCFGR_CKPOL | SPI_I2SCFGR_I2SSTD |
                                    SPI_I2SCFGR_PCMSYNC | SPI_I2SCFGR_I2SCFG | SPI_I2SCFGR_I2SE | SPI_I2SCFGR_I2SMOD);
    spi->I2SPR = 0x0002u;  // reset value

    const bool mck = init.MCLKOutput == I2S_MCLKOUTPUT_ENABLE;
    const uint64_t clocksPerFrame = mck ? 256u : (init.DataFormat == I2S_DATAFORMAT_16B ? 32u : 64u);
    const uint64_t audio = init.AudioFreq == 0u ? 1u : init.AudioFreq;
    const uint64_t t = ((i2sClockHz() / clocksPerFrame) * 10u / audio + 5u) / 10u;
    uint32_t div = static_cast<uint32_t>(t / 2u);
    uint32_t odd = static_cast<uint32_t>(t & 1u);
    bool dividerOk = true;
    if (div < kMinDiv || div > kMaxDiv) {
        div = kMinDiv;
        odd = 0u;
        dividerOk = false;
    }
    spi->I2SPR = div | (odd != 0u ? SPI_I2SPR_ODD : 0u) | (mck ? SPI_I2SPR_MCKOE : 0u);
    spi->I2SCFGR = SPI_I2SCFGR_I2SMOD | init.Mode | init.Standard | init.DataFormat | init.CPOL;
    if (spi == SPI2 && init.FullDuplexMode == I2S_FULLDUPLEXMODE_ENABLE) {
        // The second data line runs on I2S2's clocks as a slave, in the
        // other direction, with the same standard and format.
        constexpr uint32_t kSlaveTransmit = 0u << 8, kSlaveReceive = 1u << 8;  // I2SCFG 00, 01
        const uint32_t extMode = init.Mode == I2S_MODE_MASTER_TX ? kSlaveReceive : kSlaveTransmit;
        I2S2ext->I2SCFGR = I2S2ext->I2SCFGR & ~(SPI_I2SCFGR_CHLEN | SPI_I2SCFGR_DATLEN | SPI_I2SCFGR_CKPOL |
                                                SPI_I2SCFGR_I2SSTD | SPI_I2SCFGR_PCMSYNC | SPI_I2SCFGR_I2SCFG |
                                                SPI_I2SCFGR_I2SE | SPI_I2SCFGR_I2SMOD);
        I2S2ext->I2SPR = 0x0002u;
        I2S2ext->I2SCFGR = SPI_I2SCFGR_I2SMOD | extMode | init.Standard | init.DataFormat | init.CPOL;
    }
    if (!dividerOk) {
        hi2s->ErrorCode = kPrescalerErrorCode;
        hi2s->State = HAL_I2S_STATE_READY;
        return HAL_ERROR;
    }
    hi2s->ErrorCode = 0;
    hi2s->State = HAL_I2S_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_I2S_Transmit_DMA(I2S_HandleTypeDef* hi2s, uint16_t* data, uint16_t size) {
    if (hi2s == nullptr || data == nullptr || size == 0u) return HAL_ERROR;
    if (!validInstance(hi2s->Instance) || hi2s->hdmatx == nullptr) return HAL_ERROR;
    if (hi2s->State != HAL_I2S_STATE_READY) return HAL_BUSY;
    SPI_TypeDef* spi = hi2s->Instance;
    const uint32_t format = spi->I2SCFGR & (SPI_I2SCFGR_DATLEN | SPI_I2SCFGR_CHLEN);
    const uint32_t items = twoTransfersPerSample(format) ? 2u * size : size;
    if (items > 0xFFFFu) return HAL_ERROR;
    hi2s->pTxBuffPtr = data;
    hi2s->TxXferSize = static_cast<uint16_t>(items);
    hi2s->TxXferCount = static_cast<uint16_t>(items);
    hi2s->ErrorCode = 0;
    hi2s->State = HAL_I2S_STATE_BUSY_TX;
    DMA_HandleTypeDef* hdma = hi2s->hdmatx;
    hdma->XferHalfCpltCallback = &dmaHalfDone;
    hdma->XferCpltCallback = &dmaDone;
    hdma->XferErrorCallback = &dmaError;
    if (HAL_DMA_Start_IT(hdma, reinterpret_cast<HAL_Address>(data), reinterpret_cast<HAL_Address>(&spi->DR), items) !=
        HAL_OK) {
        hi2s->ErrorCode |= kDmaErrorCode;
        hi2s->State = HAL_I2S_STATE_READY;
        return HAL_ERROR;
    }
    // The stream runs first; then the interface, then its DMA request.
    if ((spi->I2SCFGR & SPI_I2SCFGR_I2SE) == 0u) spi->I2SCFGR = spi->I2SCFGR | SPI_I2SCFGR_I2SE;
    if ((spi->CR2 & SPI_CR2_TXDMAEN) == 0u) spi->CR2 = spi->CR2 | SPI_CR2_TXDMAEN;
    return HAL_OK;
}
