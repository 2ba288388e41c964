// Character and token helpers: digit conversion, the bounded length and the
// field-keeping tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "text/utils.h"

namespace {

TEST(HexDigits, c2iMapsHexDigitsAndNothingElse) {
    for (int c = 0; c < 256; c++) {
        int want = 0;
        if (c >= '0' && c <= '9') want = c - '0';
        if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
        EXPECT_EQ(c2i(static_cast<char>(c)), want) << "character " << c;
    }
}

TEST(HexDigits, i2cGivesUpperCaseDigitsAndNulBeyond15) {
    const char* digits = "0123456789ABCDEF";
    for (uint32_t v = 0; v < 16; v++) {
        EXPECT_EQ(i2c(v), digits[v]);
        EXPECT_EQ(c2i(i2c(v)), v);
    }
    for (uint32_t v : {16u, 17u, 255u, 0x80000000u}) {
        EXPECT_EQ(i2c(v), '\0') << v;
    }
}

TEST(BoundedLength, CountsUpTo255AndRejects256WithTrace) {
    fake::clearTrace();
    EXPECT_EQ(mStrlen(""), 0);
    EXPECT_EQ(mStrlen(std::string(255, 'x').c_str()), 255);
    EXPECT_TRUE(fake::traceTexts().empty());

    // A NUL at index 256 is one past the bound: the text is rejected, and
    // nothing beyond the bound is looked at.
    EXPECT_EQ(mStrlen(std::string(256, 'x').c_str()), -1);
    EXPECT_EQ(fake::traceTexts(), std::vector<std::string>{"mstr too long"});
}

// Splits text with the tokenizer and returns the tokens and the cursor.
struct Walk {
    std::vector<std::string> tokens;
    uint16_t cursor;
};
Walk walk(std::string text, char delim = ',') {
    Walk w{{}, 0};
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    while (char* tok = mStrtok_r(buf.data(), delim, &w.cursor)) {
        w.tokens.emplace_back(tok);
        if (w.tokens.size() > 300) break;  // a tokenizer that never ends
    }
    return w;
}

TEST(Tokenizer, KeepsEveryFieldPosition) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
        uint16_t cursorAfter;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}, 4},
        {",a", {"", "a"}, 2},
        {"a,", {"a"}, 2},
        {"", {}, 0},
        {",", {""}, 1},
        {",,", {"", ""}, 2},
        {"$GPGGA,1,2*47", {"$GPGGA", "1", "2*47"}, 13},
        {"no delimiter", {"no delimiter"}, 12},
    };
    for (const Case& c : cases) {
        fake::clearTrace();
        const Walk w = walk(c.text);
        EXPECT_EQ(w.tokens, c.tokens) << '"' << c.text << '"';
        EXPECT_EQ(w.cursor, c.cursorAfter) << '"' << c.text << '"';
        EXPECT_TRUE(fake::traceTexts().empty());
    }
}

TEST(Tokenizer, WritesNulOnlyAtTheDelimiterFound) {
    char text[] = "ab;cd;ef";
    uint16_t cursor = 0;
    char* first = mStrtok_r(text, ';', &cursor);
    ASSERT_EQ(first, text);
    EXPECT_EQ(cursor, 3);
    EXPECT_EQ(std::string(text, 8), std::string("ab\0cd;ef", 8));
}

TEST(Tokenizer, RemainingTextBoundIs255Characters) {
    // 255 characters remaining: split normally.
    std::string ok = std::string(100, 'a') + "," + std::string(154, 'b');
    ASSERT_EQ(ok.size(), 255u);
    fake::clearTrace();
    Walk w = walk(ok);
    ASSERT_EQ(w.tokens.size(), 2u);
    EXPECT_EQ(w.tokens[1], std::string(154, 'b'));
    EXPECT_TRUE(fake::traceTexts().empty());

    // 256: nothing is taken, one message, the cursor stays.
    fake::clearTrace();
    w = walk(ok + "c");
    EXPECT_TRUE(w.tokens.empty());
    EXPECT_EQ(w.cursor, 0);
    EXPECT_EQ(fake::traceTexts(), std::vector<std::string>{"mstr too long"});

    // The bound applies to what remains from the cursor, not to the text:
    // after the first token of a 300-character text, 199 remain.
    std::string longer = std::string(100, 'a') + "," + std::string(199, 'b');
    std::vector<char> buf(longer.begin(), longer.end());
    buf.push_back('\0');
    uint16_t cursor = 101;
    fake::clearTrace();
    char* tok = mStrtok_r(buf.data(), ',', &cursor);
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(std::string(tok), std::string(199, 'b'));
    EXPECT_EQ(cursor, 300);
    EXPECT_EQ(mStrtok_r(buf.data(), ',', &cursor), nullptr);
    EXPECT_TRUE(fake::traceTexts().empty());
}

}  // namespace
