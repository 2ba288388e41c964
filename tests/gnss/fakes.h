// Stand-ins for what the link code needs from the board and the kernel, for
// tests that run it without either: the trace port, the kernel heap, the
// USART2 handles and its receive DMA stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stm32f4xx_hal.h"

namespace fake {

// ---- trace port (ITM stimulus port 0): each tiny_printf call ends in a NUL.
void clearTrace();
// The texts written since the last clear, one per tiny_printf call.
std::vector<std::string> traceTexts();
// All of them, concatenated.
std::string traceJoined();

// ---- kernel heap: a 32000-byte budget on the C library's allocator, so
// that AddressSanitizer sees the exact bounds of every block.
size_t heapFree();
size_t heapBlocksInUse();
size_t heapAllocations();  // successful pvPortMalloc calls since the start
// The next n allocations fail (as on an exhausted heap).
void failAllocations(size_t n);

// ---- USART2: bytes transmitted with HAL_UART_Transmit.
extern std::string usart2Tx;
extern std::vector<uint32_t> usart2TxTimeouts;

// The receive DMA stream behind hdma_usart2_rx.
extern DMA_Stream_TypeDef rxStream;
// Wires huart2 to hdma_usart2_rx and rxStream.
void wireUsart2();
// As the receive DMA does it: each byte into the ring cell the stream's
// counter points at, counter down by one, reloaded at 0.
void dmaReceive(const std::string& bytes);
void dmaReceive(const void* bytes, size_t n);

}  // namespace fake
