/*
 * Owns the one live runtime and the global pointers into it. Creating a runtime first destroys its
 * predecessor, and diagnostics go to the board's port while a runtime exists and to stderr
 * otherwise.
 */
#include "runtime.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace host {

Runtime* currentRuntime = nullptr;
Core* currentCore = nullptr;
Kernel* currentKernel = nullptr;

Runtime& createRuntime(simport::HostPort& port) {
    destroyRuntime();
    kernelHeapReset();
    currentRuntime = new Runtime(port);
    currentCore = &currentRuntime->core;
    currentKernel = &currentRuntime->kernel;
    return *currentRuntime;
}

void destroyRuntime() {
    // The pointers are cleared only after the delete, so destructors still find them set.
    delete currentRuntime;
    currentRuntime = nullptr;
    currentCore = nullptr;
    currentKernel = nullptr;
}

void diagnostic(const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (currentRuntime != nullptr) {
        currentRuntime->core.port().diagnostic(text);
    } else {
        std::fprintf(stderr, "chip: %s\n", text);
    }
}

}  // namespace host
