// The C library's heap hook.  The heap grows from the end of the static
// data towards the main stack.  Task stacks live in the kernel heap, inside
// the static data, so a request made from a task always fails; requests of
// the start-up code (main stack at the top of RAM) succeed.  With standard
// output unbuffered nothing allocates here at run time.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "cmsis_os.h"

#if defined(__arm__)
extern char end asm("end");  // first address after the static data (linker)
static char* heapBase(void) { return &end; }
static char* stackPointer(void) {
    char* sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    return sp;
}
#else
// A build without the chip's memory map keeps the free RAM above the
// static data as an array: the heap grows from its start, and the stack
// pointer is where the chip's would be, at its top while the start-up code
// runs on the main stack, below it once the tasks run on their own stacks.
static char freeRam[512 + 1024];
static char* heapBase(void) { return freeRam; }
static char* stackPointer(void) { return osKernelRunning() ? freeRam : freeRam + sizeof freeRam; }
#endif

// Called only from inside the C library: `used` keeps a link-time
// optimised image from dropping it before the library asks for it.
extern "C" __attribute__((used)) void* _sbrk(ptrdiff_t incr) {
    static char* heapEnd;
    if (heapEnd == NULL) {
        heapEnd = heapBase();
    }
    // Compared as addresses, without forming a pointer beyond the region.
    if (reinterpret_cast<uintptr_t>(heapEnd) + static_cast<uintptr_t>(incr) >
        reinterpret_cast<uintptr_t>(stackPointer())) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    char* prev = heapEnd;
    heapEnd += incr;
    return prev;
}
