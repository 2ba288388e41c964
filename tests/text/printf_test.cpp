// Formatted output engine: sprintf into a buffer, tiny_printf to the trace
// port, sink_vprintf to a character sink.
#include <gtest/gtest.h>

#include <ostream>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/trace_capture.h"
#include "text/printf-stdarg.h"

// Some cases deliberately use the engine's own conversions ("%Ld", "%q").
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// One format, one int argument and the exact text. The expected return value is taken from the
// text's length, so no case here may produce a NUL.
struct IntCase {
    const char* format;
    int value;
    const char* expected;
};

// Readable parameter names in test listings.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.format << "\" of " << c.value; }

class SprintfInt : public testing::TestWithParam<IntCase> {};

TEST_P(SprintfInt, FormatsAsTheEngineDefines) {
    const IntCase& c = GetParam();
    char buf[1024];
    const int n = sprintf(buf, c.format, c.value);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected)));
}

// A width is a minimum that counts the sign: -42 in %05d becomes -0042, and 1234 in %3d stays
// whole. The zero-filling precision counts digits only, so -42 in %-.5d becomes -00042, six
// characters.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SprintfInt,
    testing::Values(IntCase{"%5d", 42, "   42"}, IntCase{"%-5d|", 42, "42   |"},
                    IntCase{"%05d", 42, "00042"}, IntCase{"%05d", -42, "-0042"},
                    IntCase{"%5d", -42, "  -42"}, IntCase{"%02d", 7, "07"},
                    IntCase{"%03d", 5, "005"}, IntCase{"%3d", 1234, "1234"},
                    IntCase{"%x", 48879, "beef"}, IntCase{"%X", 48879, "BEEF"},
                    IntCase{"%o", 8, "10"}, IntCase{"%u", -1, "4294967295"},
                    IntCase{"%ld", -17, "-17"}, IntCase{"%d", INT_MIN, "-2147483648"},
                    IntCase{"%x", -1, "ffffffff"}, IntCase{"%o", -1, "37777777777"},
                    IntCase{"%q%d", 5, "5"},   // unknown conversion takes no argument
                    IntCase{"%%%d", 3, "%3"},
                    // Engine-specific: "-" with "0" pads zeros on the right,
                    // precision on a number cuts its digits unless "-" is
                    // the only flag, which zero-fills to the precision.
                    IntCase{"%-05d|", 42, "42000|"}, IntCase{"%.2d", 12345, "12"},
                    IntCase{"%-.5d|", 42, "00042|"}, IntCase{"%-.5d|", -42, "-00042|"}));

// Each * takes an int ahead of the value it formats: 5 for 42, then 4 for 7. The two fields and
// two bars make 5 + 1 + 4 + 1 = 11 characters.
TEST(Sprintf, WidthAndPrecisionFromArguments) {
    char buf[64];
    EXPECT_EQ(sprintf(buf, "%*d|%-*d|", 5, 42, 4, 7), 11);
    EXPECT_STREQ(buf, "   42|7   |");
    // The C library differs here: it reads a negative width as the '-' flag and would pad 42 on
    // the right.
    sprintf(buf, "%*d|", -5, 42);  // a negative width means none
    EXPECT_STREQ(buf, "42|");
    sprintf(buf, "%.*s|", 3, "abcdef");
    EXPECT_STREQ(buf, "abc|");
}

TEST(Sprintf, Texts) {
    char buf[64];
    sprintf(buf, "%s", static_cast<const char*>(nullptr));
    EXPECT_STREQ(buf, "(null)");
    // The text already has 14 characters, so the field adds nothing; abc below gets 11 spaces in
    // front.
    sprintf(buf, "%14s|", "10000000.00000");
    EXPECT_STREQ(buf, "10000000.00000|");
    sprintf(buf, "%14s|", "abc");
    EXPECT_STREQ(buf, "           abc|");
    sprintf(buf, "%.3s", "abcdef");
    EXPECT_STREQ(buf, "abc");
    sprintf(buf, "#%s", "Await PPS...");
    EXPECT_STREQ(buf, "#Await PPS...");
}

TEST(Sprintf, CharacterIgnoresWidthAndCountsANul) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    // The C library would pad to five characters, so %c has no place in the comparison with it
    // further down.
    EXPECT_EQ(sprintf(buf, "%5c|", 'A'), 2);
    EXPECT_EQ(std::string(buf, 2), "A|");
    memset(buf, 'x', sizeof buf);
    // The NUL from %c is counted, hence 3, though strlen would see 1. Four bytes are compared to
    // take in the closing NUL as well.
    EXPECT_EQ(sprintf(buf, "a%cb", 0), 3);
    EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
    EXPECT_STREQ(buf, "a");
}

TEST(Sprintf, SixtyFourBitConversions) {
    char buf[1024];
    // LLONG_MIN has no positive counterpart in long long, which makes it the hard case for taking
    // a magnitude.
    sprintf(buf, "%Ld %lLd %Ld", 123456789012345LL, -5000000000LL, LLONG_MIN);
    EXPECT_STREQ(buf, "123456789012345 -5000000000 -9223372036854775808");
    // Top bit set under unsigned conversions: the full, correct digits.
    sprintf(buf, "%Lu", ULLONG_MAX);
    EXPECT_STREQ(buf, "18446744073709551615");
    // In octal, 64 bits are 21 groups of three and one bit over: a 1 followed by 21 sevens.
    sprintf(buf, "%Lu|%Lx|%LX|%Lo", 0x8000000000000000ULL, 0x8000000000000001ULL,
            0xFEDCBA9876543210ULL, ULLONG_MAX);
    EXPECT_STREQ(buf, "9223372036854775808|8000000000000001|FEDCBA9876543210|"
                      "1777777777777777777777");
    // A 64-bit argument is fetched whole even after 32-bit ones.
    sprintf(buf, "%d %Ld %d", 1, 204800000000LL, 2);
    EXPECT_STREQ(buf, "1 204800000000 2");
}

TEST(Sprintf, PointerIsItsFullValueWithoutPrefix) {
    int object = 0;
    char buf[64];
    char expected[64];
    // The reference comes from the address as an integer, since a C library's own %p may add a
    // prefix; %jx fits whatever pointer size the host has.
    snprintf(expected, sizeof expected, "%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&object)));
    sprintf(buf, "%p", static_cast<void*>(&object));
    EXPECT_STREQ(buf, expected);
}

// Where the C library defines the same text, the engine must agree with it.
TEST(Sprintf, AgreesWithTheCLibrary) {
    // Only conversions on which both sides agree belong in these lists; a precision on a number,
    // for one, means something else to the engine.
    const char* intFormats[] = {"%d", "%u", "%x", "%X", "%o", "%1d", "%5d", "%12d", "%-7d|",
                                "%05d", "%012d", "%08x", "%-10X|", "%3u", "%010o", "<%d>%d"};
    const int intValues[] = {0, 1, -1, 7, -7, 42, -42, 99999, -100000, 48879, INT_MAX, INT_MIN,
                             123456789};
    for (const char* f : intFormats) {
        for (int v : intValues) {
            char mine[1024];
            char theirs[1024];
            // The value is passed twice for the format with two conversions; the others leave the
            // second argument unused, which C allows.
            const int n = sprintf(mine, f, v, v);
            const int m = snprintf(theirs, sizeof theirs, f, v, v);
            EXPECT_STREQ(mine, theirs) << f << " of " << v;
            EXPECT_EQ(n, m) << f << " of " << v;
        }
    }
    // 64-bit: the engine's "L" is the C library's "ll".
    const char* llFormats[] = {"%Ld", "%Lu", "%Lx", "%LX", "%Lo", "%22Ld", "%-22Lu|", "%021Ld"};
    // Some values expose a lost upper half: the low 32 bits of 4294967296 are 0, and those of
    // -4294967297 read as -1.
    const long long llValues[] = {0, -1, 1, 4294967296LL, -4294967297LL, 204800000000LL,
                                  LLONG_MAX, LLONG_MIN};
    for (const char* f : llFormats) {
        std::string cf(f);
        // Only the first L is replaced, so a format may hold just one 64-bit conversion. %LX
        // becomes %llX.
        cf.replace(cf.find('L'), 1, "ll");
        for (long long v : llValues) {
            char mine[128];
            char theirs[128];
            const int n = sprintf(mine, f, v);
            const int m = snprintf(theirs, sizeof theirs, cf.c_str(), v);
            EXPECT_STREQ(mine, theirs) << f << " of " << v;
            EXPECT_EQ(n, m) << f << " of " << v;
        }
    }
    // A precision beyond the text, as in %.20s for at most 12 characters, must cut nothing, and a
    // width below its length, as in %3s, must not cut either.
    const char* strFormats[] = {"%s", "%10s|", "%-10s|", "%.3s", "%3s", "%.20s", "[%s]"};
    const char* strValues[] = {"", "a", "abc", "abcdefghijkl"};
    for (const char* f : strFormats) {
        for (const char* v : strValues) {
            char mine[128];
            char theirs[128];
            const int n = sprintf(mine, f, v);
            const int m = snprintf(theirs, sizeof theirs, f, v);
            EXPECT_STREQ(mine, theirs) << f << " of \"" << v << "\"";
            EXPECT_EQ(n, m) << f << " of \"" << v << "\"";
        }
    }
}

TEST(Sprintf, LongOutputKeeps1023CharactersAndTheNul) {
    const std::string text(2000, 'q');
    // Longer than the 1024 bytes sprintf may fill, so that a write past the limit would land on an
    // 'X' inside the array.
    static char buf[1100];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(sprintf(buf, "%s", text.c_str()), 1023);
    EXPECT_EQ(strlen(buf), 1023u);
    EXPECT_EQ(buf[1024], 'X');  // nothing beyond the reserved NUL

    // Exactly 1023 characters fit; the rest of the format is abandoned
    // once a character or conversion does not.
    const std::string fill(1020, 'f');
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(sprintf(buf, "%s%d", fill.c_str(), 123), 1023);
    EXPECT_EQ(std::string(buf + 1020), "123");
    memset(buf, 'X', sizeof buf);
    // The number is cut after its third digit, 1020 + 3 = 1023, and the text after it is never
    // begun.
    EXPECT_EQ(sprintf(buf, "%s%d%s", fill.c_str(), 12345, "tail"), 1023);
    EXPECT_EQ(std::string(buf + 1020), "123");
    EXPECT_EQ(buf[1024], 'X');
}

TEST(Sprintf, FormatEndingInsideAConversion) {
    char buf[32];
    // A lone "%" at the end emits a counted NUL.
    EXPECT_EQ(sprintf(buf, "ab%"), 3);
    EXPECT_STREQ(buf, "ab");
    // A format cut after flags or width must not be read past its end.
    const char cut[] = {'a', '%', '5', '\0', 'Z', '%', 'd', '\0'};
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sprintf(buf, cut, 7), 1);
    EXPECT_STREQ(buf, "a");
    const char cutL[] = {'b', '%', 'l', '\0', 'Z', '\0'};
    EXPECT_EQ(sprintf(buf, cutL), 1);
    EXPECT_STREQ(buf, "b");
}

// The calls share one state, each going on where the last stopped, so their order matters. They
// return 1 while the text fits and 0 once it does not. The limit leaves four characters and a byte
// for the NUL: -12 takes three, x the fourth, and the count then stays at 4.
TEST(Sprintf, PrintsAndPrintiDriveTheSameSink) {
    char buf[32];
    FormatState st{};
    st.out = buf;
    st.limit = buf + 4;
    st.maxChars = -1;
    st.base = 10;
    st.isSigned = 1;
    EXPECT_EQ(printi(&st, -12), 1);
    EXPECT_EQ(prints(&st, "x"), 1);
    EXPECT_EQ(st.count, 4);
    EXPECT_EQ(prints(&st, "y"), 0);  // full: NUL at the limit
    EXPECT_STREQ(buf, "-12x");
    EXPECT_EQ(printll(&st, 5), 0);
    EXPECT_EQ(st.count, 4);
}

// The record and the enable bits are shared by the whole process, so each test starts enabled and
// empty, and TearDown enables both again for whatever runs next.
class TinyPrintf : public testing::Test {
protected:
    void SetUp() override {
        trace_capture::enable(true, true);
        trace_capture::clear();
    }
    void TearDown() override { trace_capture::enable(true, true); }
};

TEST_F(TinyPrintf, EachCallEndsWithANul) {
    EXPECT_EQ(tiny_printf("mode %d, diff %d\n", 3, -5), 16);
    EXPECT_EQ(tiny_printf("---\n\n"), 5);
    // The NULs are sent but not counted: 16 + 1 + 5 + 1 = 23 bytes. The length is given because
    // the literal would otherwise end at its first NUL.
    EXPECT_EQ(trace_capture::bytes(), std::string("mode 3, diff -5\n\0---\n\n\0", 23));
}

// The 1023-character limit of sprintf does not apply to the trace port.
TEST_F(TinyPrintf, LongMessagesAreNotCut) {
    const std::string text(3000, 'z');
    EXPECT_EQ(tiny_printf("%s!", text.c_str()), 3001);
    EXPECT_EQ(trace_capture::bytes(), text + "!" + std::string(1, '\0'));
}

TEST_F(TinyPrintf, DroppedWhileTheTraceIsDisabled) {
    // Output needs both the unit and port 0 enabled; these are the three other combinations. The
    // return value is still the full length, 28, so it does not tell whether anything was sent.
    const bool settings[][2] = {{false, true}, {true, false}, {false, false}};
    for (const auto& s : settings) {
        trace_capture::enable(s[0], s[1]);
        EXPECT_EQ(tiny_printf("period %Ld, %Ld\n", 100000000LL, 100000000LL), 28);
        EXPECT_TRUE(trace_capture::bytes().empty());
    }
    trace_capture::enable(true, true);
    tiny_printf("%c", 'k');
    // Only the new text appears: what was printed while disabled is not held back and sent later.
    EXPECT_EQ(trace_capture::bytes(), std::string("k\0", 2));
}

// The sink is a plain function that gets only the character, so the text gathers in a global,
// which a test must clear before each call it checks.
std::string sunk;
void sinkChar(char c) { sunk += c; }

// sink_vprintf takes a va_list, so this wrapper turns a variable argument list into one.
int toSink(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = sink_vprintf(sinkChar, format, args);
    va_end(args);
    return n;
}

// The console's stream: every character to the sink, a NUL from "%c"
// included, nothing after the text, nothing cut, nothing on the trace port.
TEST_F(TinyPrintf, SinkTakesEveryCharacterAndNoEndMark) {
    sunk.clear();
    // -7 already fills the two places of %02d and gets no zero; -0 and the 13-character number
    // each get one space. That makes 30 characters with no end mark counted.
    EXPECT_EQ(toSink("%02d:%02d, %3s.%02d, %14s,", 5, -7, "-0", 50, "9999999.50000"), 30);
    EXPECT_EQ(sunk, "05:-7,  -0.50,  9999999.50000,");
    sunk.clear();
    EXPECT_EQ(toSink("a%cb", 0), 3);
    EXPECT_EQ(sunk, std::string("a\0b", 3));
    sunk.clear();
    const std::string text(3000, 'z');
    EXPECT_EQ(toSink("%s!", text.c_str()), 3001);
    EXPECT_EQ(sunk, text + "!");
    // SetUp enabled the trace, so an empty record shows that the sink path does not write there,
    // not that output was dropped.
    EXPECT_TRUE(trace_capture::bytes().empty());
}

}  // namespace
