// The kernel heap: configTOTAL_HEAP_SIZE bytes, first fit over a free list
// kept in address order, neighbours coalesced on free, 8-byte alignment and
// an 8-byte block header.  The same code on the chip and on the host, so
// firmware that overruns a block damages the heap on the host as it would
// on the chip; in a host build with the sanitizer the headers and free
// space are poisoned so such an overrun is reported at once.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FreeRTOS.h"
#include "port.h"
#include "scheduler.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t kAlign = 8;
constexpr uint32_t kHeader = 8;
constexpr uint32_t kMinBlock = 2 * kHeader;
constexpr uint32_t kHeapBytes = configTOTAL_HEAP_SIZE - configTOTAL_HEAP_SIZE % kAlign;
constexpr uint32_t kEnd = kHeapBytes - kHeader;  // offset of the end marker
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAllocatedBit = 0x80000000u;
constexpr uint32_t kUsedMagic = 0xA110C8EDu;

// Header as on the chip: next free block (offset) and size; an allocated
// block carries a check word in place of the link.
struct Header {
    uint32_t next;
    uint32_t size;
};

alignas(16) uint8_t ucHeap[kHeapBytes];
uint32_t freeHead = kNone;
size_t freeBytes = 0;
size_t minEverFree = 0;
bool initialised = false;


void readHeader(uint32_t off, Header& h) {
    HEAP_UNPOISON(ucHeap + off, kHeader);
    std::memcpy(&h, ucHeap + off, sizeof h);
    HEAP_POISON(ucHeap + off, kHeader);
}

void writeHeader(uint32_t off, const Header& h) {
    HEAP_UNPOISON(ucHeap + off, kHeader);
    std::memcpy(ucHeap + off, &h, sizeof h);
    HEAP_POISON(ucHeap + off, kHeader);
}

void init() {
    HEAP_POISON(ucHeap, kHeapBytes);
    writeHeader(0, Header{kNone, kEnd});
    writeHeader(kEnd, Header{kNone, 0});
    freeHead = 0;
    freeBytes = kEnd;
    minEverFree = freeBytes;
    initialised = true;
}

// Inserts a free block in address order and merges it with its neighbours.
void insertFree(uint32_t off) {
    Header blk;
    readHeader(off, blk);
    uint32_t prev = kNone;
    uint32_t cur = freeHead;
    while (cur != kNone && cur < off) {
        prev = cur;
        Header h;
        readHeader(cur, h);
        cur = h.next;
    }
    blk.next = cur;
    if (cur != kNone && off + blk.size == cur) {
        Header h;
        readHeader(cur, h);
        blk.size += h.size;
        blk.next = h.next;
    }
    if (prev != kNone) {
        Header p;
        readHeader(prev, p);
        if (prev + p.size == off) {
            p.size += blk.size;
            p.next = blk.next;
            writeHeader(prev, p);
            return;
        }
        p.next = off;
        writeHeader(prev, p);
    } else {
        freeHead = off;
    }
    writeHeader(off, blk);
}

}  // namespace

void kernelHeapReset() { init(); }

void* pvPortMalloc(size_t size) {
    kport::KernelLock lock;
    if (!initialised) {
        init();
    }
    if (size == 0 || size > kHeapBytes) {
        return nullptr;
    }
    uint32_t wanted = static_cast<uint32_t>(size) + kHeader;
    wanted = (wanted + kAlign - 1) & ~(kAlign - 1);
    uint32_t prev = kNone;
    uint32_t cur = freeHead;
    while (cur != kNone) {
        Header h;
        readHeader(cur, h);
        if (h.size >= wanted) {
            uint32_t next = h.next;
            if (h.size - wanted >= kMinBlock) {
                const uint32_t rest = cur + wanted;
                writeHeader(rest, Header{h.next, h.size - wanted});
                next = rest;
                h.size = wanted;
            }
            if (prev == kNone) {
                freeHead = next;
            } else {
                Header p;
                readHeader(prev, p);
                p.next = next;
                writeHeader(prev, p);
            }
            freeBytes -= h.size;
            if (freeBytes < minEverFree) {
                minEverFree = freeBytes;
            }
            writeHeader(cur, Header{kUsedMagic ^ cur, h.size | kAllocatedBit});
            HEAP_UNPOISON(ucHeap + cur + kHeader, h.size - kHeader);
            return ucHeap + cur + kHeader;
        }
        prev = cur;
        cur = h.next;
    }
    return nullptr;
}

void vPortFree(void* block) {
    if (block == nullptr) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(block);
    if (!initialised || p < ucHeap + kHeader || p >= ucHeap + kEnd ||
        (static_cast<size_t>(p - ucHeap) % kAlign) != 0) {
        kport::diagnostic("vPortFree of %p, which is not a kernel heap block; ignored", block);
        return;
    }
    kport::KernelLock lock;
    const uint32_t off = static_cast<uint32_t>(p - ucHeap) - kHeader;
    Header h;
    readHeader(off, h);
    const uint32_t size = h.size & ~kAllocatedBit;
    if ((h.size & kAllocatedBit) == 0 || h.next != (kUsedMagic ^ off) || size < kMinBlock ||
        off + size > kEnd) {
        kport::diagnostic("vPortFree of %p: not an allocated block (double free or damaged header); ignored",
                         block);
        return;
    }
    HEAP_POISON(ucHeap + off + kHeader, size - kHeader);
    writeHeader(off, Header{kNone, size});
    freeBytes += size;
    insertFree(off);
}

size_t xPortGetFreeHeapSize(void) {
    if (!initialised) {
        init();
    }
    return freeBytes;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    if (!initialised) {
        init();
    }
    return minEverFree;
}
