// DMA streams: set-up, start with interrupts, abort (waiting or by
// interrupt) and the stream interrupt handler with its half, complete,
// error and abort callbacks.
//
// A stream is configured only while it is disabled, and disabling takes
// effect when the stream has finished its current item: every change of
// set-up first clears EN and waits until EN reads 0.  The stream's flags
// are cleared (write 1 to LIFCR/HIFCR) before it is enabled, so that an
// old flag cannot raise an interrupt for the new transfer.

#include "stm32f4xx_hal.h"

namespace {

// How long a stream may take to stop.
constexpr uint32_t kStopTimeoutMs = 5;

// Position of a stream's six flags in LISR/HISR.
constexpr uint32_t kFlagShift[4] = {0u, 6u, 16u, 22u};

bool validStream(const DMA_Stream_TypeDef* stream) {
    if (stream == nullptr) return false;
    const DMA_TypeDef* controller = DMA_CONTROLLER_OF(stream);
    return (controller == DMA1 || controller == DMA2) && DMA_STREAM_NUMBER(stream) < 8u;
}

uint32_t flagShift(const DMA_Stream_TypeDef* stream) { return kFlagShift[DMA_STREAM_NUMBER(stream) % 4u]; }

// Streams 0-3 report in LISR/LIFCR, 4-7 in HISR/HIFCR.
bool lowHalf(const DMA_Stream_TypeDef* stream) { return DMA_STREAM_NUMBER(stream) < 4u; }

// The stream's flags, at bit 0 (DMA_FLAG_*).
uint32_t streamFlags(const DMA_Stream_TypeDef* stream, uint32_t shift) {
    DMA_TypeDef* c = DMA_CONTROLLER_OF(stream);
    const uint32_t isr = lowHalf(stream) ? c->LISR : c->HISR;
    return (isr >> shift) & DMA_FLAG_ALL;
}

void clearFlags(const DMA_Stream_TypeDef* stream, uint32_t shift, uint32_t flags) {
    DMA_TypeDef* c = DMA_CONTROLLER_OF(stream);
    const uint32_t bits = (flags & DMA_FLAG_ALL) << shift;
    if (lowHalf(stream)) {
        c->LIFCR = bits;
    } else {
        c->HIFCR = bits;
    }
}
void clearFlags(const DMA_Stream_TypeDef* stream, uint32_t flags) { clearFlags(stream, flagShift(stream), flags); }

// Clears EN and waits until the stream has stopped.
bool stopStream(DMA_Stream_TypeDef* stream) {
    stream->CR = stream->CR & ~DMA_SxCR_EN;
    const uint32_t start = HAL_GetTick();
    while ((stream->CR & DMA_SxCR_EN) != 0u) {
        if (HAL_GetTick() - start > kStopTimeoutMs || !HW_POLL_WAIT(stream->CR)) return false;
    }
    return true;
}

constexpr uint32_t kStreamInterrupts = DMA_SxCR_TCIE | DMA_SxCR_HTIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;

}  // namespace

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || !validStream(hdma->Instance)) return HAL_ERROR;
    DMA_Stream_TypeDef* stream = hdma->Instance;
    hdma->Lock = HAL_UNLOCKED;
    hdma->State = HAL_DMA_STATE_BUSY;
    if (!stopStream(stream)) {
        hdma->ErrorCode = HAL_DMA_ERROR_TIMEOUT;
        hdma->State = HAL_DMA_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    const DMA_InitTypeDef& init = hdma->Init;
    uint32_t cr = stream->CR;
    cr &= ~(DMA_SxCR_CHSEL | DMA_SxCR_MBURST | DMA_SxCR_PBURST | DMA_SxCR_PL | DMA_SxCR_MSIZE | DMA_SxCR_PSIZE |
            DMA_SxCR_MINC | DMA_SxCR_PINC | DMA_SxCR_CIRC | DMA_SxCR_DIR | DMA_SxCR_CT | DMA_SxCR_DBM);
    cr |= init.Channel | init.Direction | init.PeriphInc | init.MemInc | init.PeriphDataAlignment |
          init.MemDataAlignment | init.Mode | init.Priority;
    // Bursts need the FIFO.
    if (init.FIFOMode == DMA_FIFOMODE_ENABLE) cr |= init.MemBurst | init.PeriphBurst;
    stream->CR = cr;
    uint32_t fcr = stream->FCR & ~(DMA_SxFCR_DMDIS | DMA_SxFCR_FTH);
    fcr |= init.FIFOMode;
    if (init.FIFOMode == DMA_FIFOMODE_ENABLE) fcr |= init.FIFOThreshold;
    stream->FCR = fcr;
    hdma->StreamIndex = flagShift(stream);
    clearFlags(stream, DMA_FLAG_ALL);
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || !validStream(hdma->Instance)) return HAL_ERROR;
    if (hdma->State == HAL_DMA_STATE_BUSY) return HAL_BUSY;
    DMA_Stream_TypeDef* stream = hdma->Instance;
    stopStream(stream);
    // Reset values.
    stream->CR = 0u;
    stream->NDTR = 0u;
    stream->PAR = 0u;
    stream->M0AR = 0u;
    stream->M1AR = 0u;
    stream->FCR = 0x00000021u;
    clearFlags(stream, DMA_FLAG_ALL);
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    hdma->State = HAL_DMA_STATE_RESET;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, HAL_Address srcAddress, HAL_Address dstAddress,
                                   uint32_t dataLength) {
    if (hdma == nullptr || !validStream(hdma->Instance)) return HAL_ERROR;
    if (hdma->State != HAL_DMA_STATE_READY) return HAL_BUSY;
    // NDTR has 16 bits, and a count of 0 would never end.
    if (dataLength == 0u || dataLength > 0xFFFFu) return HAL_ERROR;
    DMA_Stream_TypeDef* stream = hdma->Instance;
    hdma->State = HAL_DMA_STATE_BUSY;
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    // The stream is disabled here (READY): its registers take new values.
    stream->CR = stream->CR & ~DMA_SxCR_DBM;
    stream->NDTR = dataLength;
    if ((stream->CR & DMA_SxCR_DIR) == DMA_MEMORY_TO_PERIPH) {
        stream->PAR = dstAddress;
        stream->M0AR = srcAddress;
    } else {
        stream->PAR = srcAddress;
        stream->M0AR = dstAddress;
    }
    clearFlags(stream, DMA_FLAG_ALL);
    uint32_t interrupts = DMA_SxCR_TCIE | DMA_SxCR_TEIE | DMA_SxCR_DMEIE;
    if (hdma->XferHalfCpltCallback != nullptr) interrupts |= DMA_SxCR_HTIE;
    stream->CR = stream->CR | interrupts;
    stream->CR = stream->CR | DMA_SxCR_EN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    if (hdma->State != HAL_DMA_STATE_BUSY || !validStream(hdma->Instance)) {
        hdma->ErrorCode = HAL_DMA_ERROR_NO_XFER;
        return HAL_ERROR;
    }
    DMA_Stream_TypeDef* stream = hdma->Instance;
    // No interrupt for this stop: the caller waits for it.
    stream->CR = stream->CR & ~kStreamInterrupts;
    stream->FCR = stream->FCR & ~DMA_SxFCR_FEIE;
    if (!stopStream(stream)) {
        hdma->ErrorCode = HAL_DMA_ERROR_TIMEOUT;
        hdma->State = HAL_DMA_STATE_TIMEOUT;
        return HAL_TIMEOUT;
    }
    clearFlags(stream, DMA_FLAG_ALL);
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

// The stream is told to stop; it is released by its transfer-complete
// interrupt, which the stop raises (TCIE stays on).  On the chip that
// interrupt comes within a few cycles, before the caller's next step.
HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    if (hdma->State != HAL_DMA_STATE_BUSY || !validStream(hdma->Instance)) {
        hdma->ErrorCode = HAL_DMA_ERROR_NO_XFER;
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_ABORT;
    hdma->Instance->CR = hdma->Instance->CR & ~DMA_SxCR_EN;
    return HAL_OK;
}

// The flags' position is the one HAL_DMA_Init found (StreamIndex).
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr || hdma->Instance == nullptr) return;
    DMA_Stream_TypeDef* stream = hdma->Instance;
    const uint32_t shift = hdma->StreamIndex;
    const uint32_t flags = streamFlags(stream, shift);
    const uint32_t cr = stream->CR;

    if ((flags & DMA_FLAG_TEIF) != 0u && (cr & DMA_SxCR_TEIE) != 0u) {
        stream->CR = stream->CR & ~DMA_SxCR_TEIE;
        clearFlags(stream, shift, DMA_FLAG_TEIF);
        hdma->ErrorCode |= HAL_DMA_ERROR_TE;
    }
    if ((flags & DMA_FLAG_FEIF) != 0u && (stream->FCR & DMA_SxFCR_FEIE) != 0u) {
        clearFlags(stream, shift, DMA_FLAG_FEIF);
        hdma->ErrorCode |= HAL_DMA_ERROR_FE;
    }
    if ((flags & DMA_FLAG_DMEIF) != 0u && (cr & DMA_SxCR_DMEIE) != 0u) {
        clearFlags(stream, shift, DMA_FLAG_DMEIF);
        hdma->ErrorCode |= HAL_DMA_ERROR_DME;
    }
    if ((flags & DMA_FLAG_HTIF) != 0u && (cr & DMA_SxCR_HTIE) != 0u) {
        clearFlags(stream, shift, DMA_FLAG_HTIF);
        // A normal-mode transfer has only one half.
        if ((cr & DMA_SxCR_CIRC) == 0u) stream->CR = stream->CR & ~DMA_SxCR_HTIE;
        if (hdma->XferHalfCpltCallback != nullptr) hdma->XferHalfCpltCallback(hdma);
    }
    if ((flags & DMA_FLAG_TCIF) != 0u && (cr & DMA_SxCR_TCIE) != 0u) {
        clearFlags(stream, shift, DMA_FLAG_TCIF);
        if (hdma->State == HAL_DMA_STATE_ABORT) {
            // The stop asked for by HAL_DMA_Abort_IT has happened.
            stream->CR = stream->CR & ~kStreamInterrupts;
            stream->FCR = stream->FCR & ~DMA_SxFCR_FEIE;
            clearFlags(stream, shift, DMA_FLAG_ALL);
            hdma->State = HAL_DMA_STATE_READY;
            if (hdma->XferAbortCallback != nullptr) hdma->XferAbortCallback(hdma);
            return;
        }
        if ((cr & DMA_SxCR_CIRC) == 0u) {
            stream->CR = stream->CR & ~DMA_SxCR_TCIE;
            hdma->State = HAL_DMA_STATE_READY;
        }
        if (hdma->XferCpltCallback != nullptr) hdma->XferCpltCallback(hdma);
    }
    if (hdma->ErrorCode != HAL_DMA_ERROR_NONE) {
        if ((hdma->ErrorCode & HAL_DMA_ERROR_TE) != 0u) {
            // A transfer error has disabled the stream; make sure of it.
            stream->CR = stream->CR & ~kStreamInterrupts;
            stopStream(stream);
            clearFlags(stream, shift, DMA_FLAG_ALL);
            hdma->State = HAL_DMA_STATE_READY;
        }
        if (hdma->XferErrorCallback != nullptr) hdma->XferErrorCallback(hdma);
    }
}
