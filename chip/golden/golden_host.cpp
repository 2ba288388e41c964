// The table of chip/golden on the host: one line per result on standard
// output, for comparison with what the chip build prints.  The console's
// stream output is the host image's stand-in for the C library's
// (hal/host/libc/libc_stdio.cpp, linked here): its printf, putchar and puts
// reach the _write below, and the table's own lines go out with fwrite.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core_cm4.h"
#include "golden_table.h"

// The regression writes its progress to the trace port: not part of the
// table (the emulated core has no trace unit), so it goes nowhere here.
ITM_Type hostItm{};
void hostItmWrite(uint32_t, uint8_t) {}

namespace {

char consoleBytes[1024];
int consoleLength;
int consoleWrites;

}  // namespace

extern "C" int _write(int file, char* ptr, int len) {
    (void)file;
    const int n = std::min(len, static_cast<int>(sizeof consoleBytes) - consoleLength);
    std::memcpy(consoleBytes + consoleLength, ptr, static_cast<size_t>(n > 0 ? n : 0));
    consoleLength += n > 0 ? n : 0;
    ++consoleWrites;
    return len;
}

int takeConsoleBytes(char* bytes, int size, int* writes) {
    const int n = consoleLength;
    if (bytes != nullptr && size > 0) {
        std::memcpy(bytes, consoleBytes, static_cast<size_t>(std::min(n, size)));
    }
    if (writes != nullptr) {
        *writes = consoleWrites;
    }
    consoleLength = 0;
    consoleWrites = 0;
    return n;
}

int main() {
    goldenTable([](const char* text) {
        const std::string out = std::string("golden: ") + text + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    });
    return 0;
}
