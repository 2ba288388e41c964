/*
 * Bytes move through plain variables here instead of hardware. Received data enters through
 * dmaReceive, which fills the ring that the link code polls and moves the stream counter;
 * transmitted data and trace bytes collect in containers a test reads back. pvPortMalloc and
 * vPortFree keep a running cost against a fixed budget, so a test can compare free space before
 * and after. Call wireUsart2 first, then start reception, then dmaReceive, because the counter is
 * zero until HAL_UART_Receive_DMA loads it.
 */
#include "fakes.h"

#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "core_cm4.h"
#include "gnss/uart.h"

UART_HandleTypeDef huart2;
UART_HandleTypeDef huart6;
DMA_HandleTypeDef hdma_usart2_rx;

namespace fake {

namespace {
std::string traceBytes;
constexpr size_t kHeapBudget = configTOTAL_HEAP_SIZE;
// Per block, as a first-fit kernel heap costs it: an 8-byte header and the
// size rounded up to 8.
size_t blockCost(size_t size) { return 8 + ((size + 7) & ~size_t{7}); }
// Sum of blockCost over the live blocks: a 20-byte request adds 8 + 24 = 32.
size_t heapUsed;
size_t blocksInUse;
size_t allocations;
size_t failures;
}  // namespace

void clearTrace() { traceBytes.clear(); }

std::vector<std::string> traceTexts() {
    std::vector<std::string> texts;
    std::string cur;
    for (char c : traceBytes) {
        if (c == '\0') {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Bytes after the last NUL are left out here, while traceJoined includes them.
    return texts;
}

std::string traceJoined() {
    std::string all;
    for (char c : traceBytes) {
        if (c != '\0') {
            all += c;
        }
    }
    return all;
}

size_t heapFree() { return kHeapBudget - heapUsed; }
size_t heapBlocksInUse() { return blocksInUse; }
size_t heapAllocations() { return allocations; }
void failAllocations(size_t n) { failures = n; }

std::string usart2Tx;
std::vector<uint32_t> usart2TxTimeouts;
DMA_Stream_TypeDef rxStream;

void wireUsart2() {
    huart2 = UART_HandleTypeDef{};
    hdma_usart2_rx = DMA_HandleTypeDef{};
    std::memset(static_cast<void*>(&rxStream), 0, sizeof rxStream);
    huart2.Instance = USART2;
    huart2.hdmarx = &hdma_usart2_rx;
    hdma_usart2_rx.Instance = &rxStream;
    hdma_usart2_rx.Parent = &huart2;
}

void dmaReceive(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; i++) {
        // With a ring of 1024, a counter of 1024 selects cell 0 and a counter of 1 selects cell
        // 1023.
        const uint32_t idx = (RX_DMA_CIRC_BUF_SIZE - rxStream.NDTR) & (RX_DMA_CIRC_BUF_SIZE - 1);
        rx_dma_circ_buf[idx] = p[i];
        rxStream.NDTR = rxStream.NDTR - 1;
        if (rxStream.NDTR == 0) {
            rxStream.NDTR = RX_DMA_CIRC_BUF_SIZE;
        }
    }
}

void dmaReceive(const std::string& bytes) { dmaReceive(bytes.data(), bytes.size()); }

}  // namespace fake

// ---- the trace unit, always enabled here
ITM_Type hostItm = [] {
    ITM_Type itm{};
    itm.TCR = ITM_TCR_ITMENA_Msk;
    itm.TER = ITM_TER_PORT0;
    return itm;
}();
void hostItmWrite(uint32_t port, uint8_t byte) {
    if (port == 0) {
        fake::traceBytes += static_cast<char>(byte);
    }
}

// ---- the register blocks the link code names, as plain storage
USART_TypeDef hostUSART2, hostUSART6;
void hwreg::dmaNdtrWrite(volatile uint32_t& reg, uint32_t value) { reg = value; }

// ---- kernel heap
void* pvPortMalloc(size_t size) {
    using namespace fake;
    // A forced failure uses up one count and leaves the heap totals untouched.
    if (failures > 0) {
        failures--;
        return nullptr;
    }
    const size_t cost = blockCost(size);
    if (size == 0 || heapUsed + cost > kHeapBudget) {
        return nullptr;
    }
    // Two size_t words precede the caller's block; the first keeps the size for vPortFree, which
    // gets only the pointer.
    auto* raw = static_cast<size_t*>(std::malloc(sizeof(size_t) * 2 + size));
    raw[0] = size;
    heapUsed += cost;
    blocksInUse++;
    allocations++;
    return raw + 2;
}

void vPortFree(void* block) {
    using namespace fake;
    if (block == nullptr) {
        return;
    }
    auto* raw = static_cast<size_t*>(block) - 2;
    heapUsed -= blockCost(raw[0]);
    blocksInUse--;
    std::free(raw);
}

size_t xPortGetFreeHeapSize(void) { return fake::heapFree(); }

// ---- USART2 as the link code uses it
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* data, uint16_t size) {
    (void)data;
    huart->pRxBuffPtr = data;
    huart->RxXferSize = size;
    // A full counter puts the next byte in cell 0; hdmarx and its Instance must be wired
    // beforehand.
    huart->hdmarx->Instance->NDTR = size;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* data, uint16_t size,
                                    uint32_t timeout) {
    // Output on other handles is dropped but still reports HAL_OK.
    if (huart == &huart2) {
        fake::usart2Tx.append(reinterpret_cast<const char*>(data), size);
        fake::usart2TxTimeouts.push_back(timeout);
    }
    return HAL_OK;
}
