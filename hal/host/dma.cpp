// DMA1 and DMA2 streams.
//
// Abort semantics as on the chip: aborting a running stream clears its
// enable bit; the stream is released (state READY) only by its interrupt,
// which is raised at once and therefore pre-empts the task that aborted, so
// a start right after the abort succeeds.  Starting a stream the driver
// still holds fails with HAL_BUSY.

#include <cstring>

#include "core.h"
#include "dma_model.h"
#include "runtime.h"

DMA_Stream_TypeDef hostDMA1_Stream[8];
DMA_Stream_TypeDef hostDMA2_Stream[8];

namespace halhost {

struct DmaStreamModel {
    DMA_Stream_TypeDef* regs = nullptr;
    DMA_HandleTypeDef* handle = nullptr;
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    uintptr_t memory = 0;      // memory side of the transfer (host address)
    uintptr_t peripheral = 0;  // peripheral side (host address)
    uint32_t length = 0;       // items of the transfer
    uint32_t itemBytes = 4;    // memory width
    bool circular = false;
    bool tc = false, ht = false, te = false;  // interrupt status flags
    bool aborting = false;
};

namespace {

constexpr IRQn_Type kDma1Irq[8] = {DMA1_Stream0_IRQn, DMA1_Stream1_IRQn, DMA1_Stream2_IRQn, DMA1_Stream3_IRQn,
                                   DMA1_Stream4_IRQn, DMA1_Stream5_IRQn, DMA1_Stream6_IRQn, DMA1_Stream7_IRQn};
constexpr IRQn_Type kDma2Irq[8] = {DMA2_Stream0_IRQn, DMA2_Stream1_IRQn, DMA2_Stream2_IRQn, DMA2_Stream3_IRQn,
                                   DMA2_Stream4_IRQn, DMA2_Stream5_IRQn, DMA2_Stream6_IRQn, DMA2_Stream7_IRQn};
DmaStreamModel streams[16];

void reset() {
    std::memset(hostDMA1_Stream, 0, sizeof hostDMA1_Stream);
    std::memset(hostDMA2_Stream, 0, sizeof hostDMA2_Stream);
    for (int i = 0; i < 16; ++i) {
        streams[i] = DmaStreamModel{};
        streams[i].regs = i < 8 ? &hostDMA1_Stream[i] : &hostDMA2_Stream[i - 8];
        streams[i].irq = i < 8 ? kDma1Irq[i] : kDma2Irq[i - 8];
    }
}
ModelReset dmaReset{&reset};

uint32_t widthOf(uint32_t memAlign) {
    if (memAlign == DMA_MDATAALIGN_WORD) return 4;
    if (memAlign == DMA_MDATAALIGN_HALFWORD) return 2;
    return 1;
}

void raise(DmaStreamModel* s) {
    if ((s->regs->CR & (DMA_SxCR_TCIE | DMA_SxCR_HTIE)) != 0u || s->aborting) {
        host::core().setPending(s->irq);
    }
}

// One item moved: count down, flag half and full transfer.
void advance(DmaStreamModel* s) {
    uint32_t n = s->regs->NDTR - 1;
    if (n == s->length / 2 && (s->regs->CR & DMA_SxCR_HTIE) != 0u) {
        s->ht = true;
        s->regs->NDTR = n;
        raise(s);
    }
    if (n == 0) {
        s->tc = true;
        if (s->circular) {
            n = s->length;
        } else {
            s->regs->CR &= ~DMA_SxCR_EN;
        }
        s->regs->NDTR = n;
        raise(s);
        return;
    }
    s->regs->NDTR = n;
}

}  // namespace

DmaStreamModel* dmaStream(const DMA_Stream_TypeDef* instance) {
    for (DmaStreamModel& s : streams) {
        if (s.regs == instance) return &s;
    }
    return nullptr;
}

bool dmaActive(const DmaStreamModel* s) { return s != nullptr && (s->regs->CR & DMA_SxCR_EN) != 0u; }

uintptr_t dmaNextAddress(const DmaStreamModel* s) {
    return s->memory + static_cast<uintptr_t>(s->length - s->regs->NDTR) * s->itemBytes;
}

bool dmaToMemory(DmaStreamModel* s, uint32_t value) {
    if (!dmaActive(s) || s->handle == nullptr) return false;
    std::memcpy(reinterpret_cast<void*>(dmaNextAddress(s)), &value, s->itemBytes);  // little-endian, like the chip
    advance(s);
    return true;
}

bool dmaFromMemory(DmaStreamModel* s, uint32_t& value) {
    if (!dmaActive(s) || s->handle == nullptr) return false;
    value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(dmaNextAddress(s)), s->itemBytes);
    advance(s);
    return true;
}

// The timer requests on their fixed streams (TIM2 CH1 on DMA1 Stream5,
// CH2 and CH4 on Stream6): one item read from the stream's peripheral
// address, as a bus access, to memory.
bool dmaRequest(DmaRequest request) {
    DmaStreamModel* s = nullptr;
    switch (request) {
        case DmaRequest::Tim2Ch1: s = &streams[5]; break;
        case DmaRequest::Tim2Ch2:
        case DmaRequest::Tim2Ch4: s = &streams[6]; break;
        default: return false;
    }
    if (!dmaActive(s) || s->handle == nullptr) return false;
    return dmaToMemory(s, hwreg::busRead(s->peripheral, 4));
}

uint32_t dmaAdvance(DmaStreamModel* s, uint32_t items) {
    uint32_t moved = 0;
    while (moved < items && dmaActive(s) && s->handle != nullptr) {
        // Items up to the next point that raises a flag (half, end): all
        // but the last of them are plain count-downs.
        const uint32_t n = s->regs->NDTR;
        const uint32_t half = s->length / 2;
        const bool halfAhead = (s->regs->CR & DMA_SxCR_HTIE) != 0u && n > half;
        const uint32_t toFlag = halfAhead ? n - half : n;
        const uint32_t step = items - moved < toFlag ? items - moved : toFlag;
        s->regs->NDTR = n - step + 1;
        advance(s);
        moved += step;
    }
    return moved;
}

}  // namespace halhost

using namespace halhost;

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s == nullptr) return HAL_ERROR;
    s->handle = hdma;
    s->itemBytes = widthOf(hdma->Init.MemDataAlignment);
    s->circular = hdma->Init.Mode == DMA_CIRCULAR;
    hdma->State = HAL_DMA_STATE_READY;
    hdma->ErrorCode = 0;
    hdma->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s != nullptr) {
        s->regs->CR = 0;
        s->handle = nullptr;
    }
    hdma->State = HAL_DMA_STATE_RESET;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, HAL_Address srcAddress, HAL_Address dstAddress,
                                   uint32_t dataLength) {
    if (hdma == nullptr) return HAL_ERROR;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s == nullptr || s->handle != hdma) return HAL_ERROR;
    if (hdma->State != HAL_DMA_STATE_READY) {
        return HAL_BUSY;
    }
    if (dataLength == 0 || dataLength > 0xFFFFu) {
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_BUSY;
    hdma->ErrorCode = 0;
    const bool toMemory = hdma->Init.Direction == DMA_PERIPH_TO_MEMORY;
    s->memory = toMemory ? dstAddress : srcAddress;
    s->peripheral = toMemory ? srcAddress : dstAddress;
    s->length = dataLength;
    s->tc = s->ht = s->te = false;
    s->aborting = false;
    // The stream registers hold the low 32 bits, as a debugger would show.
    s->regs->PAR = static_cast<uint32_t>(toMemory ? srcAddress : dstAddress);
    s->regs->M0AR = static_cast<uint32_t>(s->memory);
    s->regs->NDTR = dataLength;
    uint32_t cr = DMA_SxCR_TCIE | (s->circular ? DMA_SxCR_CIRC : 0u);
    if (hdma->XferHalfCpltCallback != nullptr) cr |= DMA_SxCR_HTIE;
    s->regs->CR = cr | DMA_SxCR_EN;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s == nullptr || hdma->State != HAL_DMA_STATE_BUSY) {
        if (hdma != nullptr) hdma->ErrorCode = 0x80;  // no transfer in progress
        return HAL_ERROR;
    }
    s->regs->CR &= ~(DMA_SxCR_EN | DMA_SxCR_TCIE | DMA_SxCR_HTIE);
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_Abort_IT(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return HAL_ERROR;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s == nullptr || hdma->State != HAL_DMA_STATE_BUSY) {
        hdma->ErrorCode = 0x80;  // no transfer in progress
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_ABORT;
    s->aborting = true;
    s->regs->CR &= ~(DMA_SxCR_EN | DMA_SxCR_HTIE);
    // The stream stops at once and its interrupt releases it.
    host::core().setPending(s->irq);
    return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    if (hdma == nullptr) return;
    DmaStreamModel* s = dmaStream(hdma->Instance);
    if (s == nullptr) return;
    if (s->aborting) {
        s->aborting = false;
        s->tc = s->ht = false;
        s->regs->CR &= ~DMA_SxCR_TCIE;
        hdma->State = HAL_DMA_STATE_READY;
        if (hdma->XferAbortCallback != nullptr) hdma->XferAbortCallback(hdma);
        return;
    }
    if (s->ht) {
        s->ht = false;
        if (hdma->XferHalfCpltCallback != nullptr) hdma->XferHalfCpltCallback(hdma);
    }
    if (s->tc) {
        s->tc = false;
        if (!s->circular) {
            s->regs->CR &= ~(DMA_SxCR_TCIE | DMA_SxCR_HTIE);
            hdma->State = HAL_DMA_STATE_READY;
        }
        if (hdma->XferCpltCallback != nullptr) hdma->XferCpltCallback(hdma);
    }
}
