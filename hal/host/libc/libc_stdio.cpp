// The C library's stream output as the chip's library provides it, for the
// firmware image only: standard output goes, character by character when
// unbuffered, to the low-level hook _write, which the firmware supplies
// (the console UART).  The image binds to its own symbols, so these
// definitions serve the firmware and leave the simulator's own standard
// output alone.  Other streams are passed on to the host's library.
//
// Standard output starts line-buffered (the console is a terminal for the
// library, _isatty says so) until setbuf or setvbuf changes it.
//
// Built without inlining: the host's headers would otherwise supply inline
// bodies of putchar and vprintf in this very file.

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" int _write(int file, char* ptr, int len);

namespace {

constexpr int kLineBuffer = BUFSIZ;
constexpr int kFormatBuffer = 4096;  // longest formatted text per call

enum class Mode { Unbuffered, Line, Full };
Mode mode = Mode::Line;
char line[kLineBuffer];
int lineLength = 0;

void flushLine() {
    if (lineLength > 0) {
        _write(1, line, lineLength);
        lineLength = 0;
    }
}

void emit(char c) {
    if (mode == Mode::Unbuffered) {
        _write(1, &c, 1);
        return;
    }
    line[lineLength++] = c;
    if (lineLength == kLineBuffer || (mode == Mode::Line && c == '\n')) {
        flushLine();
    }
}

void emitText(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        emit(text[i]);
    }
}

int formatOut(FILE* stream, const char* format, va_list args) {
    char text[kFormatBuffer];
    const int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0) {
        return n;
    }
    const size_t out = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    if (stream == stdout) {
        emitText(text, out);
    } else {
        fwrite(text, 1, out, stream);
    }
    return n;
}

int charOut(int c, FILE* stream) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (stream == stdout) {
        emit(static_cast<char>(byte));
        return byte;
    }
    return fwrite(&byte, 1, 1, stream) == 1 ? byte : EOF;
}

}  // namespace

extern "C" {

int vfprintf(FILE* stream, const char* format, va_list args) { return formatOut(stream, format, args); }

int vprintf(const char* format, va_list args) { return formatOut(stdout, format, args); }

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = formatOut(stdout, format, args);
    va_end(args);
    return n;
}

int putc(int c, FILE* stream) { return charOut(c, stream); }

int fputc(int c, FILE* stream) { return charOut(c, stream); }

int putchar(int c) { return charOut(c, stdout); }

int puts(const char* text) {
    emitText(text, strlen(text));
    emit('\n');
    return 1;
}

void setbuf(FILE* stream, char* buffer) noexcept {
    if (stream == stdout) {
        flushLine();
        mode = buffer == nullptr ? Mode::Unbuffered : Mode::Full;
    }
}

int setvbuf(FILE* stream, char* buffer, int how, size_t size) noexcept {
    (void)buffer;
    (void)size;
    if (stream == stdout) {
        flushLine();
        mode = how == _IONBF ? Mode::Unbuffered : how == _IOLBF ? Mode::Line : Mode::Full;
    }
    return 0;
}

}  // extern "C"
