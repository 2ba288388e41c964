// What the DMA model offers the peripheral models besides the request
// lines of hal_host.h: a peripheral that moves its data in bulk (the I2S
// transmitters, which take a whole buffer half at a time instead of one
// request per half-word) finds the stream serving its request and counts
// items off it as single transfers would.
#pragma once

#include <cstdint>

#include "hal_host.h"

namespace halhost {

struct DmaStreamModel;

// The stream that serves `request` now (enabled, with the request's channel
// selected), or nullptr.
DmaStreamModel* dmaServing(DmaRequest request);
// Items the stream was started with (its NDTR at enable).
uint32_t dmaLength(const DmaStreamModel* s);
// Host address of the memory item the next transfer touches.
uintptr_t dmaNextMemory(const DmaStreamModel* s);
// Counts `items` transfers off the stream, raising half and full transfer
// (and reloading in circular mode) where the count passes them, as single
// transfers would; the caller has read the memory itself (from
// dmaNextMemory on).  Returns the host address of the next item, or 0 when
// the stream stopped first (a normal-mode transfer ended).
uintptr_t dmaAdvance(DmaStreamModel* s, uint32_t items);

}  // namespace halhost
