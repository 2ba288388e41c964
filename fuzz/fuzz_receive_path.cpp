// Receive path: the input is what the receiver sends, written into the
// receive ring in chunks of varying size (as the DMA would between polls of
// the link task, now and then more than the ring holds), with the framer
// polled after every chunk and the parser behind it.
//
// Each input is played twice: as it is, and with the checksum of every
// "$...*hh" recomputed, so that mutated sentences also get past the framer's
// checksum test and into the parser.  After each input every heap block the
// framer took must be back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "gnss/nmea.h"
#include "gnss/uart.h"
#include "sim/rng.h"

// The parser echoes unknown sentences with puts; the fuzzer's own output
// goes to stderr, so the echo can be dropped.
extern "C" int puts(const char*) { return 0; }

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "receive path: %s\n", what);
        std::abort();
    }
}

// Everything of the link as it is after a reset.
void resetLink() {
    for (auto& cell : rx_dma_circ_buf) {
        cell = 0;
    }
    nmeaStatus = NMEA_IDLE;
    nmeaCnt = 0;
    nmeaStartPtr = 0;
    chkSum = 0;
    chkSumCnt = 0;
    ch[0] = ch[1] = ch[2] = 0;
    gns = gns_type{};
    fake::wireUsart2();
    initUartRxBuffer(&huart2);
    fake::failAllocations(0);
    fake::clearTrace();
}

// The same bytes with each "$body*" followed by the body's checksum in
// upper-case hex (where there is room for it).
std::vector<uint8_t> withChecksums(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t i = 0; i < size; i++) {
        if (out[i] != '$') {
            continue;
        }
        uint8_t sum = 0;
        size_t j = i + 1;
        while (j < size && out[j] != '*' && out[j] != '$' && out[j] != '\r' && out[j] != '\n' && out[j] != 0) {
            sum ^= out[j++];
        }
        if (j + 2 < size && out[j] == '*') {
            static const char hex[] = "0123456789ABCDEF";
            out[j + 1] = static_cast<uint8_t>(hex[sum >> 4]);
            out[j + 2] = static_cast<uint8_t>(hex[sum & 15]);
        }
        i = j - 1;
    }
    return out;
}

void play(const uint8_t* data, size_t size) {
    resetLink();
    const size_t heapAtStart = fake::heapFree();
    // Chunk sizes and heap failures from the input's last bytes, so that
    // the fuzzer steers them too.
    uint64_t seed = 0;
    for (size_t i = 0; i < 8 && i < size; i++) {
        seed = (seed << 8) | data[size - 1 - i];
    }
    sim::Rng pace(seed);

    size_t at = 0;
    while (at < size) {
        size_t n = pace.chance(0.002) ? 900 + pace.below(1400) : pace.below(24);
        if (n > size - at) {
            n = size - at;
        }
        fake::dmaReceive(data + at, n);
        at += n;
        if (pace.chance(0.02)) {
            fake::failAllocations(1);
        }
        const size_t before = fake::heapAllocations();
        checkUartRxData();
        check(fake::heapAllocations() - before <= 1, "more than one sentence in one poll");
        check(fake::heapBlocksInUse() == 0, "a heap block kept after the poll");
        check(rd_ptr < RX_DMA_CIRC_BUF_SIZE, "read index outside the ring");
        check(nmeaStatus <= NMEA_BAD, "unknown framer state");
        check(chkSumCnt <= 3, "checksum count out of range");
        fake::clearTrace();
    }
    // The task keeps polling after the line falls silent.
    for (int i = 0; i < 64; i++) {
        checkUartRxData();
    }
    fake::failAllocations(0);
    check(fake::heapFree() == heapAtStart, "kernel heap not back to its start (leak)");
    check(gns.quality == 0 || gns.quality == 'N' || gns.quality == 'F' || gns.quality == 'D' ||
              gns.quality == 'P',
          "fix quality outside its codes");
    fake::clearTrace();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    play(data, size);
    const std::vector<uint8_t> fixed = withChecksums(data, size);
    play(fixed.data(), fixed.size());
    return 0;
}
