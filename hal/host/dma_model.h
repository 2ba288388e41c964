// DMA streams as the peripheral models use them.  A peripheral that has a
// DMA request wired to a stream moves one item per request through
// dmaToMemory / dmaFromMemory; the stream counts NDTR down, raises the
// half-transfer and transfer-complete interrupts, and in circular mode
// reloads NDTR.
#pragma once

#include "hal_host.h"

namespace halhost {

struct DmaStreamModel;

DmaStreamModel* dmaStream(const DMA_Stream_TypeDef* instance);
bool dmaActive(const DmaStreamModel* s);
// Peripheral to memory: one item (its width from the stream's set-up).
// Returns false (item lost) when the stream is not running.
bool dmaToMemory(DmaStreamModel* s, uint32_t value);
// Memory to peripheral: the next item; false when not running.
bool dmaFromMemory(DmaStreamModel* s, uint32_t& value);
// Address of the item the next transfer will touch.
uintptr_t dmaNextAddress(const DmaStreamModel* s);
// Memory to peripheral in bulk, for a peripheral that has read a span
// itself (from dmaNextAddress on): counts `items` off as single transfers
// would, raising half and full transfer where the count passes them.
// Returns the items moved; fewer when a normal-mode stream ends.
uint32_t dmaAdvance(DmaStreamModel* s, uint32_t items);

}  // namespace halhost
