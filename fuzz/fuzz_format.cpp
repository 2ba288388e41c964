// The firmware's formatter and float2str over random formats, arguments and
// values.
//
// The format comes from the front of the input, the argument values from
// its back.  The arguments handed over are exactly what the format takes
// (the formatter's own walk is mirrored below to find out), so every
// va_arg reads an argument of its type.  The same call goes to sprintf,
// into a heap buffer of its 1024 bytes, and to tiny_printf, whose trace
// output must be what the buffer holds, uncut.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core_cm4.h"
#include "text/float2str.h"
#include "text/printf-stdarg.h"

#pragma clang diagnostic ignored "-Wformat-security"
#pragma clang diagnostic ignored "-Wformat-nonliteral"

// ---- the trace port, every byte kept
namespace {
std::string trace;
}
ITM_Type hostItm = [] {
    ITM_Type itm{};
    itm.TCR = ITM_TCR_ITMENA_Msk;
    itm.TER = ITM_TER_PORT0;
    return itm;
}();
void hostItmWrite(uint32_t port, uint8_t byte) {
    if (port == 0) {
        trace.push_back(static_cast<char>(byte));
    }
}

namespace {

void check(bool ok, const char* what, const std::string& fmt) {
    if (!ok) {
        std::fprintf(stderr, "format: %s (format of %zu bytes)\n", what, fmt.size());
        std::abort();
    }
}

// Width and Precision are the ints taken by "*".
enum class Arg : uint8_t { Int, LongLong, Text, Pointer, Width };

// Widths beyond this go to sprintf only: on the trace port they would
// produce that many padding characters, which is right but slow.
constexpr int kTraceWidthLimit = 5000;

constexpr size_t kMaxArgs = 6;

// The argument types the formatter will read for `fmt`, in order.  A
// conversion that would take more than kMaxArgs in all is cut off the
// format, with everything after it.
// The value of a run of digits, saturated just above kTraceWidthLimit.
int digitsValue(const char*& p, char& c) {
    int v = 0;
    while (c >= '0' && c <= '9') {
        if (v <= kTraceWidthLimit) {
            v = v * 10 + (c - '0');
        }
        c = *p++;
    }
    return v;
}

std::vector<Arg> argumentsOf(std::string& fmt, bool& wide) {
    std::vector<Arg> args;
    wide = false;
    const char* const start = fmt.c_str();
    const char* p = start;
    for (;;) {
        char c = *p++;
        if (c == '\0') {
            break;
        }
        if (c != '%') {
            continue;
        }
        const char* const conversion = p - 1;
        std::vector<Arg> taken;
        c = *p++;
        if (c == '\0') {
            break;
        }
        if (c == '%') {
            continue;
        }
        if (c == '-') {
            c = *p++;
        }
        while (c == '0') {
            c = *p++;
        }
        if (c == '*') {
            taken.push_back(Arg::Width);
            c = *p++;
        } else {
            wide |= digitsValue(p, c) > kTraceWidthLimit;
        }
        if (c == '.') {
            c = *p++;
            if (c == '*') {
                taken.push_back(Arg::Width);
                c = *p++;
            } else {
                wide |= digitsValue(p, c) > kTraceWidthLimit;
            }
        }
        bool end = false;
        if (c == 's') {
            taken.push_back(Arg::Text);
        } else if (c == 'c') {
            taken.push_back(Arg::Int);
        } else {
            bool longLong = false;
            if (c == 'l') {
                c = *p++;
            }
            if (c == 'L') {
                longLong = true;
                c = *p++;
            }
            if (c == 'p' && !longLong) {
                taken.push_back(Arg::Pointer);
            } else if (c == 'd' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'p') {
                taken.push_back(longLong ? Arg::LongLong : Arg::Int);
            } else if (c == '\0') {
                end = true;
            }
        }
        if (args.size() + taken.size() > kMaxArgs) {
            fmt.resize(static_cast<size_t>(conversion - start));
            break;
        }
        args.insert(args.end(), taken.begin(), taken.end());
        if (end) {
            break;
        }
    }
    return args;
}

struct Call {
    std::string fmt;
    std::vector<Arg> kinds;
    FuzzedDataProvider& fdp;
    std::deque<std::string> texts;  // stable storage for the text arguments
    bool traceToo = true;           // tiny_printf as well as sprintf

    int intArg() {
        // Mostly the values at the edges of the field widths.
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return INT32_MIN;
        case 1:
            return -1;
        case 2:
            return 0;
        case 3:
            return fdp.ConsumeIntegralInRange<int>(-2000, 2000);
        default:
            return fdp.ConsumeIntegral<int>();
        }
    }
    int widthArg() {
        const int w = fdp.ConsumeIntegralInRange<int>(0, 31) == 0 ? fdp.ConsumeIntegral<int>()
                                                                   : fdp.ConsumeIntegralInRange<int>(-64, 1100);
        if (w > kTraceWidthLimit) {
            traceToo = false;
        }
        return w;
    }
    long long longLongArg() {
        return fdp.ConsumeBool() ? INT64_MIN : fdp.ConsumeIntegral<long long>();
    }
    const char* textArg() {
        if (fdp.ConsumeIntegralInRange<int>(0, 15) == 0) {
            return nullptr;
        }
        texts.push_back(fdp.ConsumeRandomLengthString(3000));
        return texts.back().c_str();
    }
    // Handed over as a character pointer, which va_arg may read as void*;
    // it keeps the number of argument types, and so of instantiations, down.
    const char* pointerArg() { return reinterpret_cast<const char*>(fdp.ConsumeIntegral<uintptr_t>()); }

    template <typename... A>
    void run(A... a) {
        // Filled with a non-NUL byte, so that a missing terminator shows.
        auto buf = std::make_unique<char[]>(SPRINTF_MAX_CHARS + 1);
        memset(buf.get(), 'U', SPRINTF_MAX_CHARS + 1);
        const int n = sprintf(buf.get(), fmt.c_str(), a...);
        check(n >= 0 && n <= SPRINTF_MAX_CHARS, "sprintf count out of range", fmt);
        check(memchr(buf.get(), 0, static_cast<size_t>(n) + 1) != nullptr, "buffer not terminated", fmt);
        if (traceToo) {
            trace.clear();
            const int count = tiny_printf(fmt.c_str(), a...);
            verify(buf.get(), n, count);
        }
    }

    void verify(const char* buf, int n, int count) const {
        check(count >= 0, "tiny_printf count negative", fmt);
        check(n == (count < SPRINTF_MAX_CHARS ? count : SPRINTF_MAX_CHARS),
              "sprintf count differs from tiny_printf's", fmt);
        // One NUL ends each call on the trace port, except after a lone "%"
        // at the end of the format, whose NUL is a counted character.
        check(trace.size() == static_cast<size_t>(count) || trace.size() == static_cast<size_t>(count) + 1,
              "trace bytes do not match the count", fmt);
        check(memcmp(buf, trace.data(), static_cast<size_t>(n)) == 0, "buffer differs from the trace output", fmt);
    }

    template <size_t Depth = 0, typename... A>
    void invoke(A... a) {
        if (Depth == kinds.size()) {
            run(a...);
            return;
        }
        if constexpr (Depth < kMaxArgs) {
            switch (kinds[Depth]) {
            case Arg::Int:
                invoke<Depth + 1>(a..., intArg());
                break;
            case Arg::LongLong:
                invoke<Depth + 1>(a..., longLongArg());
                break;
            case Arg::Text:
                invoke<Depth + 1>(a..., textArg());
                break;
            case Arg::Pointer:
                invoke<Depth + 1>(a..., pointerArg());
                break;
            case Arg::Width:
                invoke<Depth + 1>(a..., widthArg());
                break;
            }
        }
    }
};

void fuzzFloat2str(uint64_t bits, unsigned int length) {
    const double value = std::bit_cast<double>(bits);
    // Inside its domain (0 <= value < 1e10, 0 <= L - p <= 10 for p + 1
    // integer digits) the text is L + 2 characters; outside it all integer
    // digits are still written, up to 21 characters.
    const int l = static_cast<int>(length < 20 ? length : 20);
    size_t room = 22;
    if (value >= 0.0 && value < 1e10) {
        int p = 0;
        for (double m = 10.0; m <= value; m *= 10.0) {
            p++;
        }
        if (l - p >= 0 && l - p <= 10) {
            room = static_cast<size_t>(l) + 3;
        }
    }
    auto dst = std::make_unique<char[]>(room);
    check(float2str(dst.get(), length, value) == dst.get(), "float2str returned another pointer", "");
    const std::string text(dst.get());
    check(text.size() < room, "float2str text too long", "");
    if (value != value) {
        check(text == "nan", "NaN not written as nan", "");
        return;
    }
    const bool negative = value < 0.0;
    const double magnitude = negative ? -value : value;
    check(!negative || (!text.empty() && text[0] == '-'), "negative value without sign", "");
    const std::string body = negative ? text.substr(1) : text;
    if (magnitude >= 1e19) {
        check(body == "inf", "value beyond the integer digits not written as inf", "");
        return;
    }
    // The integer part is written exactly, then a point and digits only.
    const size_t point = body.find('.');
    check(point != std::string::npos && point > 0, "no integer part and point", "");
    check(body.find_first_not_of("0123456789", point + 1) == std::string::npos, "stray fraction character", "");
    check(std::strtoull(body.substr(0, point).c_str(), nullptr, 10) == static_cast<uint64_t>(magnitude),
          "integer part wrong", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const uint64_t bits = fdp.ConsumeIntegral<uint64_t>();
    const unsigned int length = fdp.ConsumeIntegral<uint8_t>();
    fuzzFloat2str(bits, length);

    Call call{fdp.ConsumeRandomLengthString(4000), {}, fdp, {}};
    bool wide = false;
    call.kinds = argumentsOf(call.fmt, wide);
    call.traceToo = !wide;
    call.invoke();
    return 0;
}
