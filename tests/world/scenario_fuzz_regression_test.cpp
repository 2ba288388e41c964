// Scenario texts the fuzzer found that broke the loader, kept as ordinary
// cases.
#include <gtest/gtest.h>

#include <string>

#include "sim/world/scenario.h"

namespace {

using namespace sim::world;

// A character beyond ASCII where the TOML parser asks whether it is
// whitespace sent it into undefined behaviour (a table lookup it declares
// unreachable).  The parser now sees none at all (they reach it encoded);
// one outside strings and comments is reported with its place first.
struct TextCase {
    const char* text;
    const char* where;  // "line:column" of the error; nullptr: loads
                        // (the text goes under a [scenario] line)
};

TEST(ScenarioNonAscii, RejectedOutsideStringsAcceptedInside) {
    const TextCase cases[] = {
        {"seed = 1\xc2\xa1\n", "2:9"},                              // the fuzzer's input, cut down
        {"name = \"x\" \xc2\xa1\n", "2:12"},
        {"\xc2\xa1 = 1\n", "2:1"},
        {"seed = 3\nduration = 5 \xc2\xb5s\n", "3:14"},             // a unit after the number
        {"name = \"\xc3\xa9t\xc3\xa9\" \xc2\xa1\n", "2:14"},       // columns count characters
        {"name = \"caf\xc3\xa9\"\n", nullptr},
        {"# caf\xc3\xa9 \xc2\xa1\nname = 'x'  # \xc2\xa1\n", nullptr},
        {"name = 'caf\xc3\xa9'\n", nullptr},
        {"description = \"\"\"one \xc2\xa1\ntwo \xc2\xa1\"\"\"\n", nullptr},
        {"description = '''\xc2\xa1\n\xc2\xa1'''\n", nullptr},
        {"description = \"a\\\"\xc2\xa1\"\n", nullptr},           // escaped quote
        {"description = \"\"\"a\"\"\"\"\" # \xc2\xa1\n", nullptr},  // two quotes of its own at the end
        // A quote where no string may begin opens none: what follows on the
        // line is no string text (the fuzzer's second input, cut down).
        {"start = 2025-00-'5T42:00:0\xc6\xa5\n", "2:27"},
        {"seed = 1'\xc2\xa1'\n", "2:10"},
        {"name = \"x\"\"\xc2\xa1\"\n", "2:12"},
        {"name = 'x' '\xc2\xa1'\n", "2:13"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadResult r = loadScenarioText(std::string("[scenario]\n") + c.text, "fuzz.toml");
        if (c.where == nullptr) {
            EXPECT_TRUE(r.ok) << r.error;
        } else {
            ASSERT_FALSE(r.ok);
            EXPECT_NE(r.error.find(std::string("fuzz.toml:") + c.where + ":"), std::string::npos) << r.error;
            EXPECT_NE(r.error.find("beyond ASCII"), std::string::npos) << r.error;
        }
    }
}

// Strings stand in every place TOML lets one begin: as values, in arrays
// (also continued on another line), in inline tables, as quoted and dotted
// keys.  Their text beyond ASCII is no error of that kind (the loader may
// still refuse a key it does not know).
TEST(ScenarioNonAscii, StringsWhereverTomlAllowsThem) {
    const char* texts[] = {
        "name = [ 'a\xc3\xa9',\n  \"\xc3\xa9\" ]\n",
        "name = { \"k\xc3\xa9\" = '\xc3\xa9' }\n",
        "a.\"b\xc3\xa9\" = 1\n",
        "a . 'b\xc3\xa9' = 1\n",
        "\"k\xc3\xa9y\" = 1\n",
        "name = [\"a\",\"\xc3\xa9\"]\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const LoadResult r = loadScenarioText(std::string("[scenario]\n") + text, "fuzz.toml");
        EXPECT_EQ(r.error.find("beyond ASCII"), std::string::npos) << r.error;
    }
}

// A NUL byte on the line is a character like any other: a quote after it
// opens no string (the fuzzer's fourth input, cut down).
TEST(ScenarioNonAscii, QuoteAfterNulOpensNoString) {
    const std::string text = std::string("[scenario]\nstart = 2025-00") + '\0' + "\"5\xc2\xa1\"\n";
    const LoadResult r = loadScenarioText(text, "fuzz.toml");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("fuzz.toml:2:19: TOML syntax error: a character beyond ASCII outside"), std::string::npos)
        << r.error;
}

// Strings come back from the parser as the file has them, "~" (the
// encoding's escape) and escapes of the file included; among them the
// places where the parser used to look at such a character as whitespace
// (after a line-ending backslash: the fuzzer's third input, cut down).
TEST(ScenarioNonAscii, StringsKeepTheirCharacters) {
    const struct {
        const char* text;
        const char* description;
    } cases[] = {
        {"description = \"caf\xc3\xa9 \xc2\xb0" "C\"\n", "caf\xc3\xa9 \xc2\xb0" "C"},
        {"description = \"\"\"\\\n  \xd0\x89 ~x\"\"\"\n", "\xd0\x89 ~x"},
        {"description = \"\"\"a\\  \r\n\n \xc2\xa1 b\"\"\"\n", "a\xc2\xa1 b"},
        {"description = 'caf\xc3\xa9~7E~'\n", "caf\xc3\xa9~7E~"},
        {"description = \"\\\\\xc3\xa9 \\u00e9~\"\n", "\\\xc3\xa9 \xc3\xa9~"},
        {"description = '''\n\xf0\x9f\x9b\xb0'''\n", "\xf0\x9f\x9b\xb0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadResult r = loadScenarioText(std::string("[scenario]\n") + c.text, "fuzz.toml");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.scenario.description, c.description);
    }
}

// Errors the parser finds in such text are placed in the file's own
// columns (characters), and text that is not UTF-8 is refused.
TEST(ScenarioNonAscii, ErrorsInTheFilesColumns) {
    const struct {
        const char* text;
        const char* starts;
    } cases[] = {
        {"description = \"a\\\xc3\xa9\"\n", "fuzz.toml:2:18: TOML syntax error: "},  // no such escape
        {"name = \"\xc3\xa9t\xc3\xa9\" x\n", "fuzz.toml:2:14: TOML syntax error: "},
        {"name = \"~~\" = 2\n", "fuzz.toml:2:13: TOML syntax error: "},
        {"name = \"\xff\"\n", "fuzz.toml:2:9: TOML syntax error: the text is not valid UTF-8"},
        {"name = \"\xc0\xaf\"\n", "fuzz.toml:2:9: TOML syntax error: the text is not valid UTF-8"},      // overlong
        {"name = \"\xed\xa0\x80\"\n", "fuzz.toml:2:9: TOML syntax error: the text is not valid UTF-8"},  // surrogate
        {"\"k\xc3\xa9y\" = 1\n", "fuzz.toml:2: unknown key 'scenario.k\xc3\xa9y'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const LoadResult r = loadScenarioText(std::string("[scenario]\n") + c.text, "fuzz.toml");
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind(c.starts, 0), 0u) << r.error;
    }
}

TEST(ScenarioNonAscii, BareWordOverrideBeyondAsciiIsText) {
    LoadResult r = loadScenarioText("", "fuzz.toml");
    ASSERT_TRUE(r.ok) << r.error;
    const OverrideResult o = applyOverride(r.scenario, "scenario.name=caf\xc3\xa9");
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(r.scenario.name, "caf\xc3\xa9");
}

}  // namespace
