// The C library's stream output on the chip, for the console: printf,
// vprintf, putchar and puts write standard output unbuffered, every
// character as a write of one byte to _write (the console UART) the moment
// it is produced.  Standard output and standard error are the console.
//
// These take the place of the library's own functions.  Its stream layer
// keeps one state per stream, shared by every task, and takes no lock:
// with two writers of equal priority (the log line, the receiver's
// replies) the time slicer could switch between its check of the stream's
// one-byte buffer and its store, and the other writer's store then went one
// byte past that buffer into the stream's control block.  Here a call keeps
// its whole state on its own stack (the firmware's formatter, with the
// console as its sink), so writers at the same time can only interleave
// their characters; the console's lock in _write keeps each byte whole.
//
// The stream is unbuffered from the start, so setbuf has nothing to
// change.  The formatter gives the library's bytes for the conversions the
// firmware writes to the console (%d with width and "0" flag, %s with
// width); it has no floating-point conversion, and neither has the
// library's variant in this build.
//
// Chip only: the host image has its own stand-in for the library's stream
// layer, which sends the same bytes to the same _write.
#include <cstdarg>
#include <cstdio>

#include "text/printf-stdarg.h"

extern "C" int _write(int file, char* ptr, int len);

namespace {

void consoleChar(char c) {
    _write(1, &c, 1);
}

}  // namespace

extern "C" int vprintf(const char* format, va_list args) {
    return sink_vprintf(consoleChar, format, args);
}

extern "C" int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = sink_vprintf(consoleChar, format, args);
    va_end(args);
    return n;
}

extern "C" int putchar(int c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    consoleChar(static_cast<char>(byte));
    return byte;
}

extern "C" int puts(const char* text) {
    while (*text != '\0') {
        consoleChar(*text++);
    }
    consoleChar('\n');
    return 1;
}

extern "C" void setbuf(FILE* stream, char* buffer) {
    (void)stream;
    (void)buffer;
}
