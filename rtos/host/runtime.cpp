/*
 * Holds the single host runtime behind a file-local pointer and routes diagnostics to its port, or
 * to stderr while none exists.
 */
#include "runtime.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace host {

namespace {
Runtime* current = nullptr;
}

Runtime& createRuntime(simport::HostPort& port) {
    // The old runtime is destroyed before the heap is reset and the new one built.
    destroyRuntime();
    heapReset();
    current = new Runtime(port);
    return *current;
}

void destroyRuntime() {
    delete current;
    current = nullptr;
}

Runtime* runtime() { return current; }

void diagnostic(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (current != nullptr) {
        current->core.port().diagnostic(text);
    } else {
        std::fprintf(stderr, "chip: %s\n", text);
    }
}

}  // namespace host
