/*
 * Turns scenario text in TOML, plus a list of key=value assignments, into a Scenario, and writes a
 * Scenario back as TOML. One table of key definitions drives both directions: a definition pairs a
 * function that checks and stores a node with one that prints the value in force. build() parses
 * the text in an ASCII-only encoding, flattens it into entries that point into the parsed
 * documents, and applies them with the oscillator preset first and the assignments last. Problems
 * in entries are gathered and reported together, while a syntax error in the file ends the load at
 * once.
 */
#include "sim/world/scenario.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

namespace sim::world {

namespace {

// ---------------------------------------------------------------- messages

struct Ctx {
    std::string file;       // file name, or "--set key=value"
    bool override = false;  // no line numbers
    std::string baseDir;    // for relative paths
};

// A node that was inserted by code rather than parsed has no source position, so the name stands
// alone. For an assignment a line would refer to the small document built around its value, which
// the user has not seen.
std::string where(const Ctx& c, const toml::node& n) {
    if (c.override || !n.source().begin) return c.file;
    return c.file + ":" + std::to_string(n.source().begin.line);
}

// The words carry their article because they complete sentences of the form "expected X, got Y".
std::string typeName(const toml::node& n) {
    switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
    }
}

// Six significant digits are enough for ranges and messages but may round: 8640000 prints as
// "8.64e+06" and 10000001 as "1e+07". Anything that has to be read back goes through fmtExact()
// instead.
std::string fmtNum(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The shortest of "%.6g" and "%.17g" that reads back as the same value, so
// that a written scenario gives back exactly what was run.
std::string fmtExact(double v) {
    // The short form is kept when strtod returns the same double, so 0.1 stays "0.1". For 10000001
    // the short form "1e+07" reads back as 10000000, so the long form is written; 17 significant
    // digits identify a finite double uniquely. A whole value such as 20 comes out without a point
    // and is an integer to TOML, which asNumber() accepts.
    const std::string shortForm = fmtNum(v);
    if (std::strtod(shortForm.c_str(), nullptr) == v) return shortForm;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

size_t firstInvalidUtf8(const std::string& text);

// Puts commas between the names and "or" before the last: three names give "a", "b" or "c". A
// single name is just quoted, and an empty list gives an empty text.
std::string quoteList(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += i + 1 == names.size() ? " or " : ", ";
        s += "\"" + names[i] + "\"";
    }
    return s;
}

// Levenshtein distance by dynamic programming with two rows kept. While row i is filled, prev[j]
// is the distance between the first i - 1 characters of a and the first j of b, and cur collects
// the values for i. It compares bytes and is case-sensitive.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three candidates are dropping a character of a, adding one of b, and replacing
            // one by the other, the last at no cost when they are equal.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
        }
        std::swap(prev, cur);
    }
    // The swap at the end of the loop has moved the finished row into prev. With an empty a the
    // loop does not run and prev still holds 0 ... b.size(), whose last element is the right
    // answer too.
    return prev[b.size()];
}

// Line and column (from 1, columns in characters) of byte `at` of `text`.
void placeOf(const std::string& text, size_t at, size_t& line, size_t& column) {
    line = 1;
    column = 1;
    for (size_t j = 0; j < at && j < text.size(); ++j) {
        if (text[j] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {  // not a continuation byte
            ++column;
        }
    }
}

// Where the first byte beyond ASCII stands outside strings and comments, if
// there is one: TOML allows such characters only inside them.  (Said here
// with its place, since the parser only ever sees them encoded, below.)
// A quote opens a string only where TOML lets one begin: first on its line
// (a quoted key, an element of an array continued there) or after "=",
// "[", ",", "{" or "." (blanks between allowed).  Anywhere else it is a
// syntax error the parser will report, and what follows it is no string.
bool nonAsciiOutsideStrings(const std::string& text, size_t& line, size_t& column) {
    // A small scanner that tracks just enough of TOML to know whether a byte lies in a string or a
    // comment. It is not a validator: malformed text passes through it and is left to the parser,
    // as long as it holds no character beyond ASCII in the Plain state.
    enum { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral } state = Plain;
    // Characters are stored in `before` as unsigned values from 0 to 255, so -1 cannot collide
    // with one of them.
    constexpr int kNone = -1;
    // The last non-blank character outside strings on this line, or none
    // (a text may hold any byte, NUL included).
    int before = kNone;
    // In key = "x" the "=" is the last non-blank character, so the quote opens a string. In a"x"
    // it is the "a", so the quote counts as plain text and a character beyond ASCII after it is
    // reported.
    auto mayOpenString = [&] {
        return before == kNone || before == '=' || before == '[' || before == ',' || before == '{' ||
               before == '.';
    };
    // Near the end of the text fewer than three characters are compared, which simply gives
    // unequal.
    auto opens = [&](size_t i, const char* three) { return text.compare(i, 3, three) == 0; };
    // A multi-line string ends at the last of three to five quotes: up to
    // two belong to its text.
    auto closeRun = [&](size_t i, char quote) {
        // The index of the last closing quote is returned, not the one after it, because the
        // loop's own increment steps past it. Four quotes in a row give a run of 4: one belongs to
        // the text and three close the string. The limit of 5 leaves a sixth quote to be seen in
        // the Plain state, where the closing quote held in `before` keeps it from opening a
        // string.
        size_t run = 0;
        while (i + run < text.size() && text[i + run] == quote && run < 5) ++run;
        return i + run - 1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            before = kNone;
            // Comments and single-line strings end with their line, so one forgotten quote does
            // not hide the rest of the text from the check. The multi-line states are left out of
            // the test and carry on across lines.
            if (state == Comment || state == Basic || state == Literal) state = Plain;
            continue;
        }
        switch (state) {
        case Plain:
            if (static_cast<unsigned char>(c) >= 0x80) {
                placeOf(text, i, line, column);
                return true;
            }
            if (c == '#') {
                state = Comment;
            } else if (c == '"' && mayOpenString()) {
                // Three quotes must be tested before one. An empty string "" fails that test,
                // opens Basic at its first quote and closes at its second.
                state = opens(i, "\"\"\"") ? MultiBasic : Basic;
                // Skips the other two opening quotes, which would otherwise be taken for the
                // beginning of the closing run.
                if (state == MultiBasic) i += 2;
            } else if (c == '\'' && mayOpenString()) {
                state = opens(i, "'''") ? MultiLiteral : Literal;
                if (state == MultiLiteral) i += 2;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                // Blanks and the carriage return of a CRLF line leave `before` alone, which is how
                // blanks come to be allowed between "=" and a quote.
                before = static_cast<unsigned char>(c);
            }
            break;
        case Comment:
            break;
        case Basic:
        case MultiBasic:
            if (c == '\\') {
                if (i + 1 < text.size() && text[i + 1] != '\n') ++i;  // the escaped character
            } else if (state == Basic && c == '"') {
                state = Plain;
                before = c;
            } else if (state == MultiBasic && opens(i, "\"\"\"")) {
                state = Plain;
                before = c;
                i = closeRun(i, '"');
            }
            break;
        case Literal:
            if (c == '\'') {
                state = Plain;
                before = c;
            }
            break;
        case MultiLiteral:
            if (opens(i, "'''")) {
                state = Plain;
                before = c;
                i = closeRun(i, '\'');
            }
            break;
        }
    }
    return false;
}

// The TOML library in use (3.3) must never see a byte beyond ASCII: where it
// asks whether a character is whitespace it looks up characters from U+00A1
// on in a table with holes that it declares unreachable, which is undefined
// behaviour, and it asks in more places than can be told from outside
// (after a line-ending backslash, while recovering from an error).  So the
// text is handed to it with every such byte, and every "~", written as "~"
// and two hex digits, all ASCII, and the strings and keys it returns are
// decoded again.  Characters beyond ASCII outside strings and comments, and
// text that is not UTF-8, are reported before that, with their place.
constexpr char kEscape = '~';

// The escape character must be escaped as well: a "~41" typed by the user would otherwise come
// back from the decoder as "A".
bool needsEscape(char c) { return static_cast<unsigned char>(c) >= 0x80 || c == kEscape; }

// A character with the bytes C3 A9 becomes "~C3~A9" and "~" becomes "~7E". Newlines pass
// unchanged, so the parser's line numbers hold for the original text and only columns need
// translating, which originalColumn() does.
std::string encodeForParser(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (needsEscape(c)) {
            const auto b = static_cast<unsigned char>(c);
            out += kEscape;
            // The digits are upper case to match decodeFromParser(), which does not recognise
            // lower-case ones.
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Works in a single pass and does not look again at what it has produced: "~7E41" gives "~41" and
// stops there. Text without the escape character is copied directly, and a "~" that is not
// followed by two hex digits is kept as it stands.
std::string decodeFromParser(std::string_view s) {
    if (s.find(kEscape) == std::string_view::npos) return std::string(s);
    auto hexValue = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1; };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Every escape in the parser's text is ours: "~" and two digits
        // (an error message may also quote a lone "~" of it).
        const int hi = s[i] == kEscape && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
        // The second digit is looked at only when the first was valid, and that test already made
        // sure that i + 2 lies inside the text.
        const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The column in the original line of an error the parser placed at
// `column` (from 1) of its encoded line `line`.
size_t originalColumn(const std::string& text, size_t line, size_t column) {
    // Walks the original line while counting how wide each byte is in the encoded one: 3 columns
    // if escaped, otherwise 1. In a = "é" x the parser places the x at column 14; the two bytes of
    // é take 6 encoded columns but one original column, so the walk ends with encoded at 14 and
    // original at 9.
    size_t at = 0;
    for (size_t l = 1; l < line && at < text.size(); ++at) {
        if (text[at] == '\n') ++l;
    }
    size_t encoded = 1, original = 1;
    for (; at < text.size() && text[at] != '\n' && encoded < column; ++at) {
        encoded += needsEscape(text[at]) ? 3 : 1;
        original += (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;  // not a continuation byte
    }
    return original;
}

// Strings back to the text the file had, all through the tree.  (Keys keep
// their encoded form, and their place in the file, in the tree; they are
// decoded where they are read.)
void decodeStrings(toml::node& n) {
    // Must run exactly once on a parsed tree. After the first pass a "~" in a string is the user's
    // own, and a second pass would turn the text "~41" into "A". Nodes that are neither strings
    // nor containers need nothing.
    if (auto* s = n.as_string()) {
        s->get() = decodeFromParser(s->get());
    } else if (auto* a = n.as_array()) {
        for (auto& el : *a) decodeStrings(el);
    } else if (auto* t = n.as_table()) {
        for (auto&& [key, value] : *t) decodeStrings(value);
    }
}

// Where `text` first fails to be UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included), or npos.
size_t firstInvalidUtf8(const std::string& text) {
    // The bytes are read as unsigned because the range tests below would fail for negative char
    // values. The index returned is that of the sequence's first byte, even when a later byte of
    // it is the wrong one.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        // C0 and C1 are left out because they could only start overlong forms of ASCII, which is
        // why the overlong test further down needs no case for two bytes. Bytes above F4 would
        // lead past U+10FFFF, and a stray continuation byte ends in the last branch as well.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of the text is invalid, and testing this first keeps the
        // loop below inside the buffer.
        if (i + len > n) return i;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then
            // 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The shortest-form rule: E0 80 80 decodes to 0, which is below 0x800, so it is refused.
        // ED A0 80 decodes to 0xD800 and falls to the surrogate test, F4 90 80 80 to 0x110000 and
        // falls to the upper limit.
        const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
        i += len;
    }
    return std::string::npos;
}

// TOML text to a table whether or not the library was built to throw.
bool tryParse(const std::string& text, const std::string& name, toml::table& out, std::string& error) {
    // Both checks run on the original text before it is encoded, so their places are true without
    // translation. A byte beyond ASCII outside strings gets the first message whether or not it is
    // valid UTF-8; the second check then effectively covers strings and comments.
    size_t line = 0, column = 0;
    auto at = [&](size_t l, size_t c) { return name + ":" + std::to_string(l) + ":" + std::to_string(c); };
    if (nonAsciiOutsideStrings(text, line, column)) {
        error = at(line, column) + ": TOML syntax error: a character beyond ASCII outside a string or comment";
        return false;
    }
    if (const size_t bad = firstInvalidUtf8(text); bad != std::string::npos) {
        placeOf(text, bad, line, column);
        error = at(line, column) + ": TOML syntax error: the text is not valid UTF-8 here";
        return false;
    }
    const std::string encoded = encodeForParser(text);
    auto parseError = [&](const toml::parse_error& e) {
        const size_t l = e.source().begin.line;
        // The line can be taken over as it is, but the column counts encoded characters. The
        // description may quote a piece of the encoded text and is decoded for that reason.
        error = at(l, originalColumn(text, l, e.source().begin.column)) +
                ": TOML syntax error: " + decodeFromParser(e.description());
    };
#if TOML_EXCEPTIONS
    try {
        out = toml::parse(encoded, name);
    } catch (const toml::parse_error& e) {
        parseError(e);
        return false;
    }
#else
    toml::parse_result r = toml::parse(encoded, name);
    if (!r) {
        parseError(r.error());
        return false;
    }
    out = std::move(r).table();
#endif
    // Only string values are restored here. Code that walks the tables must pass the keys through
    // decodeFromParser() itself, as collect(), applyProfile() and parseEvent() do.
    decodeStrings(out);
    return true;
}

// ---------------------------------------------------------------- key table

using Apply = std::function<std::string(Scenario&, const toml::node&, const Ctx&)>;
using Show = std::function<std::string(Scenario&)>;

// One setting of the scenario. apply() returns an empty text on success, otherwise a message
// without place or key name, which applyEntry() puts in front. show() must give text that apply()
// accepts once parsed, or a text starting with "(", which effectiveToml() turns into a comment.
// show() takes a non-const Scenario because it shares its accessor with apply().
struct KeyDef {
    KeyInfo info;
    Apply apply;
    Show show;
};

// Integers count as numbers, so a duration can be written as 60 and need not be 60.0. TOML's inf
// and nan are floating-point values and get through here; the caller's range test has to deal with
// them.
std::optional<double> asNumber(const toml::node& n) {
    if (auto v = n.as_floating_point()) return v->get();
    if (auto v = n.as_integer()) return static_cast<double>(v->get());
    return std::nullopt;
}

std::string rangeError(const std::string& value, const std::string& range) {
    return "value " + value + " is out of range (expected " + range + ")";
}

// Builds the definition of a floating-point key. `ref` maps a scenario to the field, so the same
// definition can serve whichever scenario is passed in. The lambdas copy what they capture,
// because they live in the key table long after this call has returned.
KeyDef number(std::string key, std::string unit, double lo, double hi, std::string meaning,
              std::function<double&(Scenario&)> ref) {
    const std::string range = fmtNum(lo) + " to " + fmtNum(hi);
    // The empty text before the meaning is the default value, which scenarioKeys() fills in from a
    // default-constructed scenario.
    KeyDef d{{key, "number", unit, range, "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto v = asNumber(n);
        if (!v) return "expected a number, got " + typeName(n);
        // The test is written as a negation so that nan is refused: its comparisons are false, and
        // asking for v < lo or v > hi would let it through.
        if (!(*v >= lo && *v <= hi)) return rangeError(fmtNum(*v), range);
        ref(s) = *v;
        return "";
    };
    d.show = [=](Scenario& s) { return fmtExact(ref(s)); };
    return d;
}

// Builds the definition of an integer key. A floating-point value is refused here even when it is
// whole, so 5.0 does not pass for 5. T must be able to hold lo ... hi, since the cast follows the
// range test and is not checked again; 0x76 to 0x77, for instance, fits a uint8_t.
template <class T>
KeyDef integer(std::string key, std::string unit, int64_t lo, int64_t hi, std::string meaning,
               std::function<T&(Scenario&)> ref) {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    KeyDef d{{key, "integer", unit, range, "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto* v = n.as_integer();
        if (!v) return "expected an integer, got " + typeName(n);
        if (v->get() < lo || v->get() > hi) return rangeError(std::to_string(v->get()), range);
        ref(s) = static_cast<T>(v->get());
        return "";
    };
    d.show = [=](Scenario& s) { return std::to_string(static_cast<int64_t>(ref(s))); };
    return d;
}

KeyDef boolean(std::string key, std::string meaning, std::function<bool&(Scenario&)> ref) {
    KeyDef d{{key, "boolean", "", "true or false", "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto* v = n.as_boolean();
        if (!v) return "expected true or false, got " + typeName(n);
        ref(s) = v->get();
        return "";
    };
    d.show = [=](Scenario& s) { return ref(s) ? std::string("true") : std::string("false"); };
    return d;
}

// Text is stored as it comes, without a limit on length or content. A number given for such a key
// on the command line is parsed as a number and refused, so it needs quotes there.
KeyDef text(std::string key, std::string meaning, std::function<std::string&(Scenario&)> ref) {
    KeyDef d{{key, "string", "", "any text", "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto* v = n.as_string();
        if (!v) return "expected a string, got " + typeName(n);
        ref(s) = v->get();
        return "";
    };
    // Quoting and escaping go through tomlString(), so a name with quotes or line breaks in it
    // reads back as the same text.
    d.show = [=](Scenario& s) { return tomlString(ref(s)); };
    return d;
}

// Builds the definition of a key whose value is one of a set of words standing for enum values.
// Words are compared exactly, case included. The list must cover the values the field can hold,
// because show() has no word for one that is missing and falls back to "?".
template <class E>
KeyDef choice(std::string key, std::string meaning, std::vector<std::pair<std::string, E>> names,
              std::function<E&(Scenario&)> ref) {
    std::vector<std::string> words;
    for (const auto& [w, e] : names) words.push_back(w);
    const std::string range = quoteList(words);
    KeyDef d{{key, "string", "", range, "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto* v = n.as_string();
        if (!v) return "expected one of " + range + ", got " + typeName(n);
        for (const auto& [w, e] : names) {
            if (w == v->get()) {
                ref(s) = e;
                return "";
            }
        }
        return "unknown value \"" + v->get() + "\" (expected one of " + range + ")";
    };
    d.show = [=](Scenario& s) {
        for (const auto& [w, e] : names) {
            if (e == ref(s)) return "\"" + w + "\"";
        }
        return std::string("?");
    };
    return d;
}

// A list of words from a fixed set: an array of strings, or (from the
// command line) one string with commas.
std::optional<std::vector<std::string>> wordList(const toml::node& n) {
    // Returns nothing for a node of the wrong type or an array with an element that is not a
    // string. An empty string is a valid, empty list, and the caller decides whether that is
    // acceptable.
    std::vector<std::string> out;
    if (const auto* s = n.as_string()) {
        std::stringstream ss(s->get());
        std::string w;
        while (std::getline(ss, w, ',')) {
            // "GGA, RMC," yields "GGA" and "RMC". For a word made of blanks the search returns
            // npos and the erase clears it; in the next line npos + 1 wraps to 0, which does no
            // more than erase the empty word, and the test after it drops the word.
            w.erase(0, w.find_first_not_of(' '));
            w.erase(w.find_last_not_of(' ') + 1);
            if (!w.empty()) out.push_back(w);
        }
        return out;
    }
    const auto* a = n.as_array();
    if (!a) return std::nullopt;
    for (const auto& el : *a) {
        const auto* s = el.as_string();
        if (!s) return std::nullopt;
        out.push_back(s->get());
    }
    return out;
}

// Builds the definition of a key that switches a fixed set of flags by name. names[i] belongs to
// flag i, and the shared N makes the compiler hold both to the same length. The list states the
// complete choice: names that are not in it are switched off, repeated ones change nothing, and
// the order does not matter. ["RMC", "GGA"] sets flags 4 and 0 of the sentence names and is shown
// as ["GGA", "RMC"].
template <size_t N>
KeyDef flagList(std::string key, std::string meaning, const char* const (&names)[N], bool allowEmpty,
                std::function<void(Scenario&, const std::array<bool, N>&)> set,
                std::function<std::array<bool, N>(Scenario&)> get) {
    std::vector<std::string> all(std::begin(names), std::end(names));
    const std::string range = "any of " + quoteList(all) + (allowEmpty ? "" : ", at least one");
    KeyDef d{{key, "array of strings", "", range, "", meaning}, nullptr, nullptr};
    d.apply = [=](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        const auto words = wordList(n);
        if (!words) return "expected an array of strings, got " + typeName(n);
        std::array<bool, N> flags{};
        for (const std::string& w : *words) {
            const auto it = std::find(all.begin(), all.end(), w);
            if (it == all.end()) return "unknown entry \"" + w + "\" (expected " + range + ")";
            flags[static_cast<size_t>(it - all.begin())] = true;
        }
        // The scenario is touched after this test has passed, so a refused list leaves the former
        // flags in force.
        if (!allowEmpty && std::none_of(flags.begin(), flags.end(), [](bool b) { return b; })) {
            return "the list is empty (expected " + range + ")";
        }
        set(s, flags);
        return "";
    };
    d.show = [=](Scenario& s) {
        const auto flags = get(s);
        std::string out = "[";
        for (size_t i = 0; i < N; ++i) {
            if (!flags[i]) continue;
            // The text starts as "[", so a length above 1 means that an entry has already been
            // written and a comma is due.
            if (out.size() > 1) out += ", ";
            out += "\"" + all[i] + "\"";
        }
        return out + "]";
    };
    return d;
}

// The position of a name here is the index into the receiver's sentence rates, and a position in
// the next list is the index into its constellations and satellite counts. The order therefore has
// to follow the order of those arrays.
const char* const kNmeaNames[] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA"};
const char* const kSystemNames[] = {"GPS", "BDS", "GLONASS"};

// ---- date-time

std::string toUtc(const toml::date_time& dt, UtcDateTime& out) {
    // Fractions of a second are refused rather than rounded. The fields are then checked as they
    // were written, and the offset is taken off afterwards.
    if (dt.time.nanosecond != 0) return "expected a whole second";
    UtcDateTime t{dt.date.year, dt.date.month, dt.date.day, dt.time.hour, dt.time.minute, dt.time.second};
    if (!isValid(t)) return "not a valid date and time";
    int64_t since1970 = toUnixSeconds(t);
    // TOML offsets are minutes ahead of UTC, so they are subtracted: 14:59 at +01:00 has an offset
    // of 60 minutes, less 3600 s, and becomes 13:59 UTC.
    if (dt.offset) since1970 -= static_cast<int64_t>(dt.offset->minutes) * 60;
    out = fromUnixSeconds(since1970);
    // The year is tested after the conversion because the offset can move the date across a year's
    // end: midnight on 1 January 1980 at +01:00 still lies in 1979 in UTC and is refused.
    if (out.year < 1980 || out.year > 2099) return "the year must lie between 1980 and 2099";
    return "";
}

KeyDef startKey() {
    KeyDef d{{"scenario.start", "date-time", "UTC", "1980 to 2099, whole seconds", "",
              "UTC date and time at the start of the run (true time 0). A date-time without offset "
              "is taken as UTC"},
             nullptr, nullptr};
    d.apply = [](Scenario& s, const toml::node& n, const Ctx&) -> std::string {
        toml::date_time dt;
        // A date without a time is a type of its own in TOML; it is neither of the two accepted
        // kinds and ends in the error below.
        if (const auto* v = n.as_date_time()) {
            dt = v->get();
        } else if (const auto* str = n.as_string()) {
            // The command line gives it as text.
            toml::table t;
            std::string ignored;
            if (!tryParse("v = " + str->get(), "value", t, ignored) || !t["v"].is_date_time()) {
                return "expected a date-time like 2024-02-28T14:59:00Z, got \"" + str->get() + "\"";
            }
            dt = *t["v"].value<toml::date_time>();
        } else {
            return "expected a date-time like 2024-02-28T14:59:00Z, got " + typeName(n);
        }
        return toUtc(dt, s.start);
    };
    // The time is written without quotes, as a TOML date-time.
    d.show = [](Scenario& s) { return formatIso(s.start); };
    return d;
}

// ---- profiles of the environment

std::string applyProfile(Profile& p, double lo, double hi, const toml::node& n, const Ctx& ctx) {
    // Reads the points into a local list and hands it over only when the whole array has passed,
    // so an error leaves the former profile untouched. An empty array is valid and removes the
    // points. The start value and the daily sine have keys of their own and are not changed here.
    const auto* arr = n.as_array();
    if (!arr) return "expected an array of tables such as [{ at = 0, value = 20 }], got " + typeName(n);
    std::vector<ProfilePoint> points;
    double last = 0.0;
    for (size_t i = 0; i < arr->size(); ++i) {
        const std::string item = "point " + std::to_string(i + 1);
        const auto* t = (*arr)[i].as_table();
        if (!t) return item + ": expected a table { at = ..., value = ... }";
        ProfilePoint pt;
        // Zero is a valid time and can be a valid value, so whether the two keys were given has to
        // be remembered separately.
        bool haveAt = false, haveValue = false;
        for (auto&& [k, v] : *t) {
            const std::string key = decodeFromParser(k.str());
            if (key == "at") {
                const auto x = asNumber(v);
                if (!x || *x < 0.0 || *x > 1e7) return item + ": \"at\" must be a number of seconds, 0 to 1e7";
                pt.at = *x;
                haveAt = true;
            } else if (key == "value") {
                const auto x = asNumber(v);
                if (!x) return item + ": \"value\" expected a number, got " + typeName(v);
                if (!(*x >= lo && *x <= hi)) return item + ": \"value\" " + rangeError(fmtNum(*x), fmtNum(lo) + " to " + fmtNum(hi));
                pt.value = *x;
                haveValue = true;
            } else if (key == "shape") {
                const auto* s = v.as_string();
                if (!s || (s->get() != "step" && s->get() != "ramp")) {
                    return item + ": \"shape\" expected \"step\" or \"ramp\"";
                }
                pt.shape = s->get() == "ramp" ? Shape::Ramp : Shape::Step;
            } else {
                return item + ": unknown key \"" + key + "\" (expected at, value, shape)";
            }
        }
        if (!haveAt || !haveValue) return item + ": needs both \"at\" and \"value\"";
        // Equal times are allowed: 60 followed by 60 passes, 60 followed by 59 does not.
        if (pt.at < last) return item + ": the points must be in time order";
        last = pt.at;
        points.push_back(pt);
    }
    (void)ctx;
    p.points = std::move(points);
    return "";
}

// Adds the four keys of one environment quantity: the start value, the list of points, and the
// amplitude and period of the daily sine. The member pointer selects the profile, and the small
// accessor is copied into the stored lambdas, so nothing refers to this call's variables after it
// returns.
void addQuantity(std::vector<KeyDef>& keys, const std::string& name, const std::string& unit,
                 double lo, double hi, const std::string& what, Profile Environment::*member) {
    auto prof = [member](Scenario& s) -> Profile& { return s.environment.*member; };
    keys.push_back(number("environment." + name, unit, lo, hi,
                          what + " at the start, held until the profile's first point",
                          [prof](Scenario& s) -> double& { return prof(s).initial; }));
    KeyDef d{{"environment." + name + "_profile", "array of tables", "s, " + unit,
              "points { at, value, shape = \"step\" | \"ramp\" } in time order", "",
              what + " over time: at `at` seconds the value is `value`; \"step\" jumps there, "
                     "\"ramp\" goes linearly from the previous point. The last value holds"},
             nullptr, nullptr};
    d.apply = [prof, lo, hi](Scenario& s, const toml::node& n, const Ctx& c) {
        return applyProfile(prof(s), lo, hi, n, c);
    };
    d.show = [prof](Scenario& s) {
        std::string out = "[";
        for (const ProfilePoint& pt : prof(s).points) {
            if (out.size() > 1) out += ", ";
            out += "{ at = " + fmtExact(pt.at) + ", value = " + fmtExact(pt.value) +
                   ", shape = " + (pt.shape == Shape::Ramp ? "\"ramp\"" : "\"step\"") + " }";
        }
        return out + "]";
    };
    keys.push_back(d);
    // The limit keeps the sine's full swing, twice the amplitude, no wider than the quantity's
    // range: for -40 to 85 degrees the amplitude may be up to 62.5.
    keys.push_back(number("environment." + name + "_diurnal", unit, 0.0, (hi - lo) / 2,
                          "amplitude of a daily sine on top of the " + name,
                          [prof](Scenario& s) -> double& { return prof(s).diurnalAmplitude; }));
    keys.push_back(number("environment." + name + "_period", "s", 60.0, 1e7,
                          "period of that sine",
                          [prof](Scenario& s) -> double& { return prof(s).diurnalPeriod; }));
}

// ---- the table of keys

std::vector<KeyDef> buildKeys() {
    // Names have the form "section.key" with one dot, because collect() looks exactly two levels
    // deep. The order matters in two ways: effectiveToml() and scenarioKeys() list the keys in it,
    // and unknownKey() prefers the earlier of two equally close names. A key in a new section also
    // needs that section in kSections, and in the list in unknownKey() to be suggested.
    std::vector<KeyDef> k;
    using S = Scenario;

    // scenario
    k.push_back(text("scenario.name", "short name of the scenario, shown in reports",
                     [](S& s) -> std::string& { return s.name; }));
    k.push_back(text("scenario.description", "what the scenario is for",
                     [](S& s) -> std::string& { return s.description; }));
    k.push_back(startKey());
    k.push_back(number("scenario.duration", "s", 1e-3, 8.64e6, "run length unless the program is told otherwise (at most 100 days)",
                       [](S& s) -> double& { return s.duration; }));
    // The field is unsigned, but a TOML integer is a signed 64-bit number, hence the upper limit.
    k.push_back(integer<uint64_t>("scenario.seed", "", 0, std::numeric_limits<int64_t>::max(),
                                  "seed of every random stream of the world",
                                  [](S& s) -> uint64_t& { return s.seed; }));

    // oscillator
    k.push_back(choice<OscillatorPreset>(
        "oscillator.preset",
        "noise, ageing and temperature figures of a part class (applied first; the keys below override it): "
        "cheap = VCXO-like without oven, default = mid-grade double oven, premium",
        {{"cheap", OscillatorPreset::Cheap}, {"default", OscillatorPreset::Default}, {"premium", OscillatorPreset::Premium}},
        [](S& s) -> OscillatorPreset& { return s.oscillatorPreset; }));
    // The helper itself may capture by reference since it is used only inside this function. The
    // inner lambda is stored in the table and outlives it, so it copies the member pointer.
    auto osc = [&](const char* key, const char* unit, double lo, double hi, const char* meaning,
                   double OscillatorParams::*m) {
        k.push_back(number(std::string("oscillator.") + key, unit, lo, hi, meaning,
                           [m](S& s) -> double& { return s.oscillator.*m; }));
    };
    osc("nominal_hz", "Hz", 1e6, 5e7, "nominal frequency f0 (the chip's PLL multiplies it by 10)", &OscillatorParams::nominalHz);
    osc("offset", "fraction", -1e-4, 1e-4, "frequency error (f - f0) / f0 at mid control, warm", &OscillatorParams::offset);
    osc("white_fm", "1/Hz", 0, 1e-15, "h0 of S_y(f): white frequency noise", &OscillatorParams::whiteFm);
    osc("flicker_fm", "", 0, 1e-15, "h-1 of S_y(f): flicker frequency noise (ADEV floor sqrt(2 ln2 h-1))", &OscillatorParams::flickerFm);
    osc("random_walk_fm", "Hz", 0, 1e-15, "h-2 of S_y(f): random-walk frequency noise", &OscillatorParams::randomWalkFm);
    osc("aging_per_day", "fraction/day", -1e-6, 1e-6, "linear ageing", &OscillatorParams::agingPerDay);
    osc("tempco", "fraction/K", -1e-6, 1e-6, "frequency change per kelvin of ambient, reached through the oven lag", &OscillatorParams::tempco);
    osc("temp_ref", "degC", -40, 100, "ambient temperature at which the temperature term is zero", &OscillatorParams::tempRef);
    osc("oven_lag", "s", 0, 1e5, "time constant from ambient to crystal temperature", &OscillatorParams::ovenLag);
    osc("efc_gain", "fraction/V", -1e-4, 1e-4, "EFC slope around the middle of the control range", &OscillatorParams::efcGain);
    osc("efc_volts_min", "V", -10, 10, "EFC voltage at the lowest control value", &OscillatorParams::efcVoltsMin);
    osc("efc_volts_max", "V", -10, 10, "EFC voltage at the highest control value (above efc_volts_min)", &OscillatorParams::efcVoltsMax);
    osc("efc_nonlinearity", "fraction", -0.5, 0.5, "quadratic EFC term, as a fraction of the linear one at the ends of the range", &OscillatorParams::efcNonlinearity);
    osc("efc_tau", "s", 0, 100, "first-order filter between the DAC outputs and the EFC pin", &OscillatorParams::efcTau);
    k.push_back(choice<DacPath>("oscillator.dac",
                                "which DAC drives the EFC: the 16-bit pair summed 7:1, or the 24-bit sample",
                                {{"pair16", DacPath::Pair16}, {"sample24", DacPath::Sample24}},
                                [](S& s) -> DacPath& { return s.oscillator.dac; }));
    osc("warmup_offset", "fraction", -1e-4, 1e-4, "frequency error of a cold oven at power-on", &OscillatorParams::warmupOffset);
    osc("warmup_tau", "s", 0, 1e5, "time constant of the warm-up", &OscillatorParams::warmupTau);
    osc("cooling_tau", "s", 0, 1e6, "time constant of the oven cooling while the board is unpowered", &OscillatorParams::coolingTau);
    k.push_back(boolean("oscillator.warm_start", "the oven is at temperature when the run starts (false: cold start)",
                        [](S& s) -> bool& { return s.oscillator.warmStart; }));
    osc("retrace", "fraction", 0, 1e-6, "RMS of the new frequency offset after a power-up that follows an off time", &OscillatorParams::retrace);
    osc("update_interval", "s", 1e-3, 1, "model step: the frequency is constant within a step", &OscillatorParams::updateInterval);

    // receiver
    k.push_back(choice<ReceiverFamily>(
        "receiver.family",
        "command family: casic obeys $PCAS03/$PCAS04 and ignores $PMTK; mediatek obeys $PMTK314/$PMTK353, "
        "answers every $PMTK with $PMTK001 and ignores $PCAS",
        {{"casic", ReceiverFamily::Casic}, {"mediatek", ReceiverFamily::MediaTek}},
        [](S& s) -> ReceiverFamily& { return s.receiver.family; }));
    auto rx = [&](const char* key, const char* unit, double lo, double hi, const char* meaning,
                  double ReceiverParams::*m) {
        k.push_back(number(std::string("receiver.") + key, unit, lo, hi, meaning,
                           [m](S& s) -> double& { return s.receiver.*m; }));
    };
    auto rxInt = [&](const char* key, const char* unit, int64_t lo, int64_t hi, const char* meaning,
                     int ReceiverParams::*m) {
        k.push_back(integer<int>(std::string("receiver.") + key, unit, lo, hi, meaning,
                                 [m](S& s) -> int& { return s.receiver.*m; }));
    };
    rx("ttff", "s", 0, 3600, "time to first fix after power-on; no PPS and \"no fix\" sentences before", &ReceiverParams::ttff);
    rx("reacquire", "s", 0, 3600, "time to regain the fix once the sky allows it again", &ReceiverParams::reacquire);
    rx("boot_delay", "s", 0, 60, "time from power-on to the first sentence", &ReceiverParams::bootDelay);
    rxInt("min_satellites", "", 1, 12, "fewer satellites in use than this: no fix", &ReceiverParams::minSatellites);
    rxInt("baud", "bit/s", 300, 921600, "serial rate of the sentences (10 bits per byte)", &ReceiverParams::baud);
    rx("nmea_delay", "s", 0, 0.9, "from a second's PPS edge to the first byte of its sentences", &ReceiverParams::nmeaDelay);
    rxInt("time_decimals", "", 0, 3, "digits after the point in the hhmmss time fields", &ReceiverParams::timeDecimals);
    k.push_back(flagList<kNmeaTypes>(
        "receiver.sentences", "sentences sent every second at power-up", kNmeaNames, true,
        [](S& s, const std::array<bool, kNmeaTypes>& f) {
            // The key knows only on and off: a listed sentence gets rate 1 and the others 0. When
            // shown, a rate above 0 counts as on.
            for (size_t i = 0; i < kNmeaTypes; ++i) s.receiver.rates[i] = f[i] ? 1 : 0;
        },
        [](S& s) {
            std::array<bool, kNmeaTypes> f{};
            for (size_t i = 0; i < kNmeaTypes; ++i) f[i] = s.receiver.rates[i] > 0;
            return f;
        }));
    k.push_back(flagList<kConstellations>(
        "receiver.constellations", "satellite systems used at power-up", kSystemNames, false,
        [](S& s, const std::array<bool, kConstellations>& f) { s.receiver.constellations = f; },
        [](S& s) { return s.receiver.constellations; }));
    for (size_t c = 0; c < kConstellations; ++c) {
        std::string sys = kSystemNames[c];
        std::string lower = sys;
        // The parameter is unsigned char because std::tolower is undefined for negative values
        // other than EOF. The keys become satellites_gps, satellites_bds and satellites_glonass,
        // with c copied into the accessor as the array index.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        k.push_back(integer<int>("receiver.satellites_" + lower, "", 0, 16,
                                 sys + " satellites in use while " + sys + " is enabled",
                                 [c](S& s) -> int& { return s.receiver.satellites[c]; }));
    }
    rxInt("extra_in_view", "", 0, 16, "satellites in view but not in use, per system (GSV)", &ReceiverParams::extraInView);
    rx("latitude", "deg", -90, 90, "antenna latitude, north positive", &ReceiverParams::latitude);
    rx("longitude", "deg", -180, 180, "antenna longitude, east positive", &ReceiverParams::longitude);
    rx("altitude", "m", -500, 10000, "antenna altitude above mean sea level", &ReceiverParams::altitude);
    rx("geoid", "m", -200, 200, "geoid separation", &ReceiverParams::geoid);
    rx("pps_width", "s", 1e-3, 0.9, "PPS pulse width", &ReceiverParams::ppsWidth);
    rx("pps_bias_ns", "ns", -1e5, 1e5, "constant PPS offset from the true second", &ReceiverParams::ppsBiasNs);
    rx("pps_jitter_ns", "ns", 0, 1e5, "white PPS jitter, RMS", &ReceiverParams::ppsJitterNs);
    rx("pps_wander_ns", "ns", 0, 1e5, "slow PPS wander (Ornstein-Uhlenbeck), RMS", &ReceiverParams::ppsWanderNs);
    rx("pps_wander_tau", "s", 0, 1e7, "correlation time of the wander", &ReceiverParams::ppsWanderTau);
    rx("pps_diurnal_ns", "ns", 0, 1e5, "amplitude of a daily sine in the PPS offset", &ReceiverParams::ppsDiurnalNs);
    rx("clock_hz", "Hz", 1e6, 1e9, "receiver clock: PPS edges fall on its period (the sawtooth)", &ReceiverParams::clockHz);
    rx("clock_offset_ppm", "ppm", -100, 100, "mean frequency offset of the receiver clock", &ReceiverParams::clockOffsetPpm);
    rx("clock_wander_ppm", "ppm", 0, 100, "wander of that offset (Ornstein-Uhlenbeck), RMS", &ReceiverParams::clockWanderPpm);
    rx("clock_wander_tau", "s", 0, 1e7, "correlation time of the clock wander", &ReceiverParams::clockWanderTau);
    auto fault = [&](const char* key, const char* unit, double lo, double hi, const char* meaning, double LineFaults::*m) {
        k.push_back(number(std::string("receiver.") + key, unit, lo, hi, meaning,
                           [m](S& s) -> double& { return s.receiver.faults.*m; }));
    };
    auto faultInt = [&](const char* key, const char* unit, int64_t lo, int64_t hi, const char* meaning, int LineFaults::*m) {
        k.push_back(integer<int>(std::string("receiver.") + key, unit, lo, hi, meaning,
                                 [m](S& s) -> int& { return s.receiver.faults.*m; }));
    };
    fault("corrupt_rate", "per byte", 0, 1, "probability that a byte has one bit flipped", &LineFaults::corruptRate);
    fault("drop_rate", "per byte", 0, 1, "probability that a byte is lost (its slot stays silent)", &LineFaults::dropRate);
    fault("garbage_rate", "per second", 0, 1, "probability of a burst of random bytes in a second", &LineFaults::garbageRate);
    faultInt("garbage_max", "bytes", 1, 4096, "longest garbage burst", &LineFaults::garbageMaxBytes);
    fault("overlong_rate", "per second", 0, 1, "probability of an over-long text sentence in a second", &LineFaults::overlongRate);
    faultInt("overlong_length", "characters", 24, 4096, "length of that sentence, \"$\" to LF", &LineFaults::overlongLength);
    fault("glitch_rate", "per byte", 0, 1,
          "probability of a glitch on the line after a byte, which the UART receives as a 0x00 (framing error)",
          &LineFaults::glitchRate);
    {
        KeyDef d{{"receiver.replay", "string", "", "path of a readable file, or \"\"", "",
                  "recorded NMEA log sent instead of the synthetic sentences, one group per second starting at "
                  "each RMC line; PPS stays synthetic. Relative to the scenario file"},
                 nullptr, nullptr};
        d.apply = [](S& s, const toml::node& n, const Ctx& c) -> std::string {
            const auto* v = n.as_string();
            if (!v) return "expected a string (a file name), got " + typeName(n);
            // Lines and path are cleared before anything else, so an empty string given on the
            // command line switches off a log named in the file. The path is set again only after
            // the log has been read.
            s.receiver.replayLines.clear();
            s.replayPath.clear();
            if (v->get().empty()) return "";
            std::filesystem::path p(v->get());
            // A relative path in the scenario file is taken from that file's directory:
            // "logs/a.nmea" with the base "scenarios" gives "scenarios/logs/a.nmea". An assignment
            // carries no base directory, so its path is relative to the working directory.
            if (p.is_relative() && !c.baseDir.empty()) p = std::filesystem::path(c.baseDir) / p;
            std::string err;
            // The log is read while the scenario loads, so an unreadable file is an error of the
            // load and not of the run.
            if (!readNmeaLog(p.string(), s.receiver.replayLines, err)) return err;
            s.replayPath = p.string();
            return "";
        };
        // Absolute, so that the file reads the same from wherever it is kept.
        d.show = [](S& s) {
            return tomlString(s.replayPath.empty() ? std::string() : std::filesystem::absolute(s.replayPath).string());
        };
        k.push_back(d);
    }
    k.push_back(boolean("receiver.replay_loop", "start the log again at its end (otherwise the receiver falls silent)",
                        [](S& s) -> bool& { return s.receiver.replayLoop; }));

    // environment
    addQuantity(k, "temperature", "degC", -40, 85, "ambient temperature", &Environment::temperature);
    addQuantity(k, "pressure", "hPa", 300, 1100, "air pressure", &Environment::pressure);
    addQuantity(k, "humidity", "%RH", 0, 100, "relative humidity", &Environment::humidity);

    // devices
    {
        KeyDef d{{"devices.lcd_address", "integer or string", "", "0x27, 0x3F or \"absent\"", "",
                  "7-bit I2C address of the LCD module's port expander"},
                 nullptr, nullptr};
        d.apply = [](S& s, const toml::node& n, const Ctx&) -> std::string {
            if (const auto* i = n.as_integer()) {
                if (i->get() != 0x27 && i->get() != 0x3F) {
                    // Room for "0x", 16 hex digits and the terminator. A negative value shows as
                    // its two's complement, so -1 prints with sixteen F digits.
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<long long>(i->get()));
                    return rangeError(buf, "0x27, 0x3F or \"absent\"");
                }
                s.devices.lcdAddress = static_cast<uint8_t>(i->get());
                return "";
            }
            if (const auto* str = n.as_string()) {
                // An unquoted 0x27 is already an integer to TOML, on the command line too, and
                // does not come this way. What does is a quoted address or the word absent.
                const std::string& v = str->get();
                if (v == "absent") s.devices.lcdAddress.reset();
                else if (v == "0x27" || v == "39") s.devices.lcdAddress = 0x27;
                else if (v == "0x3F" || v == "0x3f" || v == "63") s.devices.lcdAddress = 0x3F;
                else return "unknown value \"" + v + "\" (expected 0x27, 0x3F or \"absent\")";
                return "";
            }
            return "expected 0x27, 0x3F or \"absent\", got " + typeName(n);
        };
        d.show = [](S& s) {
            if (!s.devices.lcdAddress) return std::string("\"absent\"");
            char buf[8];
            // The address is written without quotes and reads back as a TOML integer.
            std::snprintf(buf, sizeof buf, "0x%02X", *s.devices.lcdAddress);
            return std::string(buf);
        };
        k.push_back(d);
    }
    k.push_back(boolean("devices.sensor", "the environment sensor answers at power-up (see sensor_vanish events)",
                        [](S& s) -> bool& { return s.devices.sensorPresent; }));
    k.push_back(integer<uint8_t>("devices.sensor_address", "", 0x76, 0x77,
                                 "7-bit I2C address of the sensor (0x77: wired for the other address)",
                                 [](S& s) -> uint8_t& { return s.devices.sensorAddress; }));
    k.push_back(number("devices.lsi_hz", "Hz", 17000, 47000, "the watchdog's low-speed RC clock",
                       [](S& s) -> double& { return s.devices.lsiHz; }));
    k.push_back(boolean("devices.lcd_controller",
                        "the LCD module's controller works behind its port expander (false: absent or dead; the "
                        "expander still answers and its inputs read as pulled up)",
                        [](S& s) -> bool& { return s.devices.lcdController; }));
    {
        KeyDef d{{"devices.power_up_at", "number", "s", "0 to 0.999999", "",
                  "when the board's supply comes up, within the first second (the chip's start relative to the "
                  "PPS); absent: a uniform draw from the seed"},
                 nullptr, nullptr};
        d.apply = [](S& s, const toml::node& n, const Ctx&) -> std::string {
            const auto v = asNumber(n);
            if (!v) return "expected a number, got " + typeName(n);
            if (!(*v >= 0.0 && *v <= 0.999999)) return rangeError(fmtNum(*v), "0 to 0.999999");
            // Once set, the time cannot be returned to the draw by a value of this key, since
            // apply() takes nothing but a number.
            s.devices.powerUpAt = *v;
            return "";
        };
        // The leading "(" is the mark by which effectiveToml() recognises a value that is not
        // there. Ordinary values cannot be mistaken for it, because texts are shown with a quote
        // in front.
        d.show = [](S& s) { return s.devices.powerUpAt ? fmtExact(*s.devices.powerUpAt) : std::string("(drawn)"); };
        k.push_back(d);
    }
    k.push_back(number("devices.hsi_hz", "Hz", 15.5e6, 16.5e6, "the chip's internal 16 MHz RC oscillator",
                       [](S& s) -> double& { return s.devices.hsiHz; }));
    k.push_back(boolean("devices.parts_at_edge",
                        "the parts on the two buses act on a broken timing rule as parts at the edge of their "
                        "datasheet limits would (START not seen, bit not latched, strobe missed); otherwise they count "
                        "it and go on as typical parts",
                        [](S& s) -> bool& { return s.devices.partsAtEdge; }));
    return k;
}

// Built on the first call and unchanged afterwards, so the pointers that findKey() returns stay
// valid.
const std::vector<KeyDef>& keys() {
    static const std::vector<KeyDef> k = buildKeys();
    return k;
}

// Looks for an exact match, case included. "timeline" is not in the table and gives null like an
// unknown name, so callers have to deal with it first.
const KeyDef* findKey(const std::string& name) {
    for (const KeyDef& d : keys()) {
        if (d.info.key == name) return &d;
    }
    return nullptr;
}

std::string unknownKey(const std::string& name) {
    std::string msg = "unknown key '" + name + "'";
    // A section's name alone: say so rather than suggest the same word.
    for (const KeyDef& d : keys()) {
        // rfind() with position 0 can match only at the start, which makes it a prefix test. The
        // added dot keeps a mere beginning of a section's name from counting as the section.
        if (d.info.key.rfind(name + ".", 0) == 0) {
            return msg + " ('" + name + "' is a section: give one of its keys, such as '" + d.info.key + "')";
        }
    }
    const KeyDef* best = nullptr;
    // With the strict comparison below, a start value of 4 admits suggestions that are at most
    // three edits away. On a tie the earlier key stays.
    size_t bestDist = 4;
    for (const KeyDef& d : keys()) {
        const size_t dist = editDistance(name, d.info.key);
        if (dist < bestDist) {
            bestDist = dist;
            best = &d;
        }
    }
    std::string suggestion = best ? best->info.key : "";
    for (const char* section : {"scenario", "oscillator", "receiver", "environment", "devices", "timeline"}) {
        const size_t dist = editDistance(name, section);
        // A section replaces the best key only when it is strictly closer: "recevier" is two edits
        // from "receiver" and much further from the keys in that section. The second condition
        // keeps the message from suggesting the word that was just refused.
        if (dist < bestDist && name != section) {
            bestDist = dist;
            suggestion = section;
        }
    }
    if (!suggestion.empty()) msg += " (did you mean '" + suggestion + "'?)";
    return msg;
}

// ---------------------------------------------------------------- timeline

struct EventType {
    const char* name;
    EventKind kind;
    bool needsDuration;  // a window (duration > 0)
    // Whether the key is accepted at all. A row that needs a duration must set this too, or
    // parseEvent() would refuse the key and then complain that it is missing. The two vanish
    // events accept a duration without needing one.
    bool takesDuration;
};
// The one place that ties an event's name to its kind, used by parseEvent(), eventKindName() and
// effectiveToml(). A new kind needs a row here, its own keys in parseEvent() and effectiveToml(),
// and a mention in timelineKeys().
const EventType kEventTypes[] = {
    {"pps_outage", EventKind::PpsOutage, true, true},
    {"fix_loss", EventKind::FixLoss, true, true},
    {"satellites", EventKind::Satellites, false, false},
    {"corruption", EventKind::Corruption, true, true},
    {"reference_absent", EventKind::ReferenceAbsent, true, true},
    {"power_cycle", EventKind::PowerCycle, true, true},
    {"lcd_vanish", EventKind::LcdVanish, false, true},
    {"sensor_vanish", EventKind::SensorVanish, false, true},
    {"garbage_burst", EventKind::GarbageBurst, false, false},
    {"pps_missing", EventKind::PpsMissing, false, false},
    {"pps_extra", EventKind::PpsExtra, false, false},
    {"core_hold", EventKind::CoreHold, true, true},
    {"wire_low", EventKind::WireLow, true, true},
};

// On error, `at` is set to the node at fault (the event's own table if none).
std::string parseEvent(const toml::table& t, TimelineEvent& e, const toml::node*& at) {
    // The type is looked up before the loop over the keys, because it decides which of them are
    // allowed, wherever it stands in the table. While it is examined `at` points to its node, so
    // that an error names that line; then it goes back to the event's table.
    at = &t;
    const auto typeNode = t["type"];
    if (!typeNode) return "an event needs a \"type\"";
    const auto* tn = typeNode.node()->as_string();
    std::vector<std::string> names;
    for (const auto& et : kEventTypes) names.push_back(et.name);
    at = typeNode.node();
    if (!tn) return "\"type\": expected one of " + quoteList(names) + ", got " + typeName(*typeNode.node());
    const EventType* type = nullptr;
    for (const auto& et : kEventTypes) {
        if (tn->get() == et.name) type = &et;
    }
    if (!type) return "\"type\": unknown event type \"" + tn->get() + "\" (expected one of " + quoteList(names) + ")";
    at = &t;
    e.kind = type->kind;
    const bool sats = type->kind == EventKind::Satellites;
    const bool corruption = type->kind == EventKind::Corruption;
    const bool burst = type->kind == EventKind::GarbageBurst;
    const bool wireLow = type->kind == EventKind::WireLow;
    // Zero is a valid time, so a missing "at" cannot be told from the value in the event.
    bool haveAt = false, haveDuration = false, haveLength = false;

    auto num = [](const toml::node& v, const std::string& key, double lo, double hi, double& out) -> std::string {
        const auto x = asNumber(v);
        if (!x) return "\"" + key + "\": expected a number, got " + typeName(v);
        // Negated for the same reason as in number(): nan fails the test. `out` is written only
        // once the value has passed, so a refused key leaves the event's default.
        if (!(*x >= lo && *x <= hi)) return "\"" + key + "\": " + rangeError(fmtNum(*x), fmtNum(lo) + " to " + fmtNum(hi));
        out = *x;
        return "";
    };
    auto count = [](const toml::node& v, const std::string& key, int64_t lo, int64_t hi, int& out) -> std::string {
        const auto* i = v.as_integer();
        if (!i) return "\"" + key + "\": expected an integer, got " + typeName(v);
        if (i->get() < lo || i->get() > hi) return "\"" + key + "\": " + rangeError(std::to_string(i->get()), std::to_string(lo) + " to " + std::to_string(hi));
        out = static_cast<int>(i->get());
        return "";
    };
    // Branches for special keys also ask for the event's type, so a key that belongs to another
    // type ends in the last branch: "length" is valid for garbage_burst and unknown for
    // corruption. The loop stops at the first error, which means one message per event.
    for (auto&& [k, v] : t) {
        const std::string key = decodeFromParser(k.str());
        std::string err;
        if (key == "type") continue;
        if (key == "at") {
            err = num(v, key, 0, 1e7, e.at);
            haveAt = true;
        } else if (key == "duration" && type->takesDuration) {
            err = num(v, key, 0, 1e7, e.duration);
            haveDuration = true;
        } else if (sats && (key == "gps" || key == "bds" || key == "glonass")) {
            err = count(v, key, 0, 16, key == "gps" ? e.gps : key == "bds" ? e.bds : e.glonass);
        } else if (corruption && key == "corrupt_rate") {
            err = num(v, key, 0, 1, e.faults.corruptRate);
        } else if (corruption && key == "drop_rate") {
            err = num(v, key, 0, 1, e.faults.dropRate);
        } else if (corruption && key == "garbage_rate") {
            err = num(v, key, 0, 1, e.faults.garbageRate);
        } else if (corruption && key == "garbage_max") {
            err = count(v, key, 1, 4096, e.faults.garbageMaxBytes);
        } else if (corruption && key == "overlong_rate") {
            err = num(v, key, 0, 1, e.faults.overlongRate);
        } else if (corruption && key == "overlong_length") {
            err = count(v, key, 24, 4096, e.faults.overlongLength);
        } else if (corruption && key == "glitch_rate") {
            err = num(v, key, 0, 1, e.faults.glitchRate);
        } else if (wireLow && key == "bus") {
            const auto* str = v.as_string();
            // A value that is not a string becomes an empty name here, matches neither word and
            // gets the same message as a wrong one.
            const std::string name = str ? str->get() : "";
            if (name == "sensor") e.bus = BusName::Sensor;
            else if (name == "lcd") e.bus = BusName::Lcd;
            else err = "\"bus\": expected \"sensor\" or \"lcd\"";
        } else if (wireLow && key == "wire") {
            const auto* str = v.as_string();
            const std::string name = str ? str->get() : "";
            if (name == "sda") e.wire = BusWire::Sda;
            else if (name == "scl") e.wire = BusWire::Scl;
            else err = "\"wire\": expected \"sda\" or \"scl\"";
        } else if (burst && key == "length") {
            err = count(v, key, 1, 65536, e.length);
            haveLength = true;
        } else {
            err = "unknown key \"" + key + "\" for an event of type \"" + type->name + "\"";
        }
        if (!err.empty()) {
            // Points into the parsed tree, not to a local, so the caller can still ask for its
            // line after the return.
            at = &v;
            return err;
        }
    }
    if (!haveAt) return "an event needs \"at\" (seconds since the start)";
    // A duration of 0 is accepted by num() because the vanish events may use it; for windows it is
    // refused here.
    if (type->needsDuration && (!haveDuration || e.duration <= 0.0)) {
        return "an event of type \"" + std::string(type->name) + "\" needs a \"duration\" above 0";
    }
    // A negative count stands for a key that was not given, since count() lets through 0 to 16
    // only. At least one of the three has to be there for the event to do anything.
    if (sats && e.gps < 0 && e.bds < 0 && e.glonass < 0) return "a satellites event needs gps, bds or glonass";
    if (burst && !haveLength) return "a garbage_burst event needs a \"length\" (bytes)";
    return "";
}

// Adds the events of one node to the scenario in the order they are written, without sorting them
// by time. The list is not cleared first, so a timeline given on the command line is added to the
// file's events and does not replace them. A faulty event is reported and left out, and the ones
// after it are still checked.
void applyTimeline(Scenario& s, const toml::node& n, const Ctx& ctx, std::vector<std::string>& errors) {
    const auto* arr = n.as_array();
    if (!arr) {
        errors.push_back(where(ctx, n) + ": timeline: expected an array of tables ([[timeline]]), got " + typeName(n));
        return;
    }
    for (size_t i = 0; i < arr->size(); ++i) {
        const toml::node& el = (*arr)[i];
        // Events are numbered from 1 in messages, like the points of a profile.
        const std::string label = "timeline[" + std::to_string(i + 1) + "]";
        const auto* t = el.as_table();
        if (!t) {
            errors.push_back(where(ctx, el) + ": " + label + ": expected a table, got " + typeName(el));
            continue;
        }
        TimelineEvent e;
        e.line = static_cast<int>(el.source().begin.line);
        const toml::node* culprit = nullptr;
        const std::string err = parseEvent(*t, e, culprit);
        if (!err.empty()) {
            errors.push_back(where(ctx, culprit ? *culprit : el) + ": " + label + ": " + err);
            continue;
        }
        s.timeline.push_back(e);
    }
}

// ---------------------------------------------------------------- building

struct Entry {
    // One key waiting to be applied, or one error waiting to be reported. `node` and `ctx` are
    // borrowed: the documents and contexts they point to must stay in place until the last entry
    // has been handled. An entry with an error has no key and a null node.
    uint32_t line;
    std::string key;
    const toml::node* node;
    const Ctx* ctx;
    std::string error;  // a problem found while collecting, reported in line order
};

// The tables a document may hold at its top level. The timeline is missing here because it is an
// array, for which collect() has a branch of its own.
const char* const kSections[] = {"scenario", "oscillator", "receiver", "environment", "devices"};

// Flattens a document into entries without changing the scenario, which lets build() choose the
// order in which they take effect. Unknown names become entries with an error rather than messages
// at once, so they sort by line among the other problems of the file.
void collect(const toml::table& root, const Ctx& ctx, std::vector<Entry>& out) {
    for (auto&& [k, v] : root) {
        const std::string section = decodeFromParser(k.str());
        // The table is walked in the order of its keys, not that of the file, so the line has to
        // be recorded for build() to sort by.
        const uint32_t line = k.source().begin.line;
        if (section == "timeline") {
            out.push_back({line, "timeline", &v, &ctx, ""});
            continue;
        }
        const bool known = std::find(std::begin(kSections), std::end(kSections), section) != std::end(kSections);
        const auto* t = v.as_table();
        if (!known || !t) {
            const std::string at = ctx.override ? ctx.file : ctx.file + ":" + std::to_string(line);
            out.push_back({line, "", nullptr, &ctx,
                           at + ": " + (known ? "'" + section + "' must be a table ([" + section + "])" : unknownKey(section))});
            continue;
        }
        for (auto&& [k2, v2] : *t) {
            const std::string full = section + "." + decodeFromParser(k2.str());
            const uint32_t line2 = k2.source().begin.line;
            if (!findKey(full)) {
                const std::string at = ctx.override ? ctx.file : ctx.file + ":" + std::to_string(line2);
                out.push_back({line2, "", nullptr, &ctx, at + ": " + unknownKey(full)});
                continue;
            }
            out.push_back({line2, full, &v2, &ctx, ""});
        }
    }
}

// Handles one entry and appends its error, if there is one, with place and key in front. findKey()
// cannot return null here: collect() creates an entry without an error only for the timeline and
// for keys it has found.
void applyEntry(Scenario& s, const Entry& e, std::vector<std::string>& errors) {
    if (!e.error.empty()) {
        errors.push_back(e.error);
        return;
    }
    if (e.key == "timeline") {
        applyTimeline(s, *e.node, *e.ctx, errors);
        return;
    }
    const std::string err = findKey(e.key)->apply(s, *e.node, *e.ctx);
    if (!err.empty()) errors.push_back(where(*e.ctx, *e.node) + ": " + e.key + ": " + err);
}

// Splits "key=value" and parses the value as TOML (a bare word as text)
// into a one-key document { section = { key = value } }.
bool parseAssignment(const std::string& assignment, toml::table& doc, std::string& error) {
    // The split is at the first "=", so the value may contain more of them, as an inline table
    // does. "oscillator.offset = 1e-8" becomes { oscillator = { offset = 1e-8 } }, and from there
    // on goes the same way as the file.
    const size_t eq = assignment.find('=');
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
    };
    if (eq == std::string::npos) {
        error = "--set " + assignment + ": expected key=value";
        return false;
    }
    const std::string key = trim(assignment.substr(0, eq));
    const std::string value = trim(assignment.substr(eq + 1));
    if (key.empty()) {
        error = "--set " + assignment + ": expected key=value";
        return false;
    }
    // Unknown keys stop here, before the value is looked at. This also guarantees a dot in the
    // name for the split further down, since the names in the key table have one.
    if (key != "timeline" && !findKey(key)) {
        error = "--set " + assignment + ": " + unknownKey(key);
        return false;
    }
    toml::table parsed;
    std::string ignored;
    // A value that does not parse is not an error yet: mediatek without quotes is no TOML value,
    // so it is passed on as text and the key's apply() decides. A mistyped number is thus reported
    // as a string where a number was expected.
    const bool ok = tryParse("v = " + value, "value", parsed, ignored);
    toml::node* v = ok ? parsed.get("v") : nullptr;
    if (key == "timeline") {
        // There is no plain-text form of a timeline, so here a value that does not parse is an
        // error.
        if (!v) {
            error = "--set " + assignment + ": expected an array of tables such as [{ type = \"pps_outage\", at = 60, duration = 30 }]";
            return false;
        }
        doc.insert_or_assign("timeline", std::move(*v));
        return true;
    }
    const size_t dot = key.find('.');
    toml::table section;
    if (v) {
        section.insert_or_assign(key.substr(dot + 1), std::move(*v));
    } else {
        section.insert_or_assign(key.substr(dot + 1), value);  // a bare word: text
    }
    doc.insert_or_assign(key.substr(0, dot), std::move(section));
    return true;
}

// Creates a scenario from nothing but its arguments and the replay log they may name. The text,
// its name, the base directory and the assignments are kept in the result, because applyOverride()
// calls this again with one more assignment.
LoadResult build(const std::string& text, const std::string& name, const std::string& baseDir,
                 const std::vector<std::string>& overrides) {
    LoadResult result;
    Scenario& s = result.scenario;
    s.sourceName = name;
    s.sourceText = text;
    s.baseDir = baseDir;
    s.overrides = overrides;
    std::vector<std::string> errors;

    toml::table root;
    // Without a parsed tree there is nothing more to check, so a syntax error is returned alone
    // and the assignments are not looked at.
    if (!tryParse(text, name, root, result.error)) return result;

    const Ctx fileCtx{name, false, baseDir};
    std::vector<Entry> entries;
    collect(root, fileCtx, entries);
    // Restores the order of the file for both effects and messages; the stable sort keeps entries
    // on the same line as they were collected. It has to come before the assignments are added,
    // because their line numbers count within their own small documents and would mix them in
    // among the file's.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.line < b.line; });

    // Overrides, each in a document of its own.
    std::vector<toml::table> overrideDocs(overrides.size());
    // Both vectors get their full size before the loop. Entries hold pointers into their elements,
    // and a vector that grew would move the elements and leave those pointers dangling.
    std::vector<Ctx> overrideCtx(overrides.size());
    for (size_t i = 0; i < overrides.size(); ++i) {
        std::string err;
        if (!parseAssignment(overrides[i], overrideDocs[i], err)) {
            // A faulty assignment is noted and the remaining ones are still examined, so that one
            // attempt shows the problems of several.
            errors.push_back(err);
            continue;
        }
        overrideCtx[i] = Ctx{"--set " + overrides[i], true, ""};
        collect(overrideDocs[i], overrideCtx[i], entries);
    }

    // The preset first, so that every explicit key overrides it; the last
    // one given (file, then command line) wins.
    const Entry* preset = nullptr;
    for (const Entry& e : entries) {
        // Later entries replace earlier ones, and assignments stand behind the file's entries, so
        // the command line's preset is the one taken.
        if (e.key == "oscillator.preset") preset = &e;
    }
    if (preset) applyEntry(s, *preset, errors);
    // Runs even when no preset was given, with the one the scenario starts out with. It has to
    // precede the loop below, or it would overwrite an explicit oscillator.white_fm with the
    // preset's figure.
    applyOscillatorPreset(s.oscillator, s.oscillatorPreset);
    for (const Entry& e : entries) {
        // Entries take effect in sequence and the last one for a key stays: an oscillator.offset
        // from the command line overwrites the one from the file.
        if (e.key != "oscillator.preset") applyEntry(s, e, errors);
    }

    // Checks across keys.
    if (!(s.oscillator.efcVoltsMax > s.oscillator.efcVoltsMin)) {
        // Can be judged only after the last entry, as the two limits may come from different
        // places or from the defaults. A file that sets just efc_volts_min = 5 fails here, because
        // the maximum is still at its default of 4.
        errors.push_back(name + ": oscillator.efc_volts_max (" + fmtNum(s.oscillator.efcVoltsMax) +
                         ") must be above oscillator.efc_volts_min (" + fmtNum(s.oscillator.efcVoltsMin) + ")");
    }

    // On failure the scenario in the result holds whatever had been applied by then, so callers
    // have to look at the outcome before they use it. The messages are joined with line breaks,
    // without one at the end.
    if (!errors.empty()) {
        for (size_t i = 0; i < errors.size(); ++i) {
            if (i) result.error += "\n";
            result.error += errors[i];
        }
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace

// The names are string literals, so the pointer stays valid and must not be freed.
const char* eventKindName(EventKind kind) {
    for (const auto& et : kEventTypes) {
        if (et.kind == kind) return et.name;
    }
    return "?";
}

bool readNmeaLog(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    // Read as binary, with line ends removed by hand, so a log with CRLF gives the same lines as
    // one with LF on every platform. Empty lines are skipped; the others are not examined, so
    // whether they are proper sentences is not known here. If the file cannot be opened `lines` is
    // left alone, while after a later failure it holds what had been read.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the NMEA log '" + path + "'";
        return false;
    }
    lines.clear();
    std::string line;
    constexpr size_t kMaxLines = 2'000'000;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        // Bounds the number of lines kept in memory. Exactly 2,000,000 are accepted, and the next
        // non-empty one is refused.
        if (lines.size() >= kMaxLines) {
            error = "the NMEA log '" + path + "' has more than " + std::to_string(kMaxLines) + " lines";
            return false;
        }
        lines.push_back(line);
    }
    if (lines.empty()) {
        error = "the NMEA log '" + path + "' holds no sentences";
        return false;
    }
    return true;
}

// Callers get failures as a result and not as an exception: whatever derives from std::exception
// in parsing, path handling or allocation becomes an error text with the scenario's name in front.
LoadResult loadScenarioText(const std::string& text, const std::string& name, const std::string& baseDir) {
    try {
        return build(text, name, baseDir, {});
    } catch (const std::exception& e) {
        LoadResult r;
        r.error = name + ": " + e.what();
        return r;
    }
}

LoadResult loadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LoadResult r;
        r.error = path + ": cannot read the scenario file";
        return r;
    }
    // The file is taken over byte by byte, so that the places in messages match the file and the
    // kept source text is what was read.
    std::stringstream ss;
    ss << in.rdbuf();
    // For a path without a directory this is empty, and relative paths in the scenario then start
    // from the working directory.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return loadScenarioText(ss.str(), path, dir);
}

// Builds the scenario anew from its kept source and the longer list of assignments instead of
// changing the one field. Otherwise a preset given now would overwrite explicit keys applied
// earlier. It follows that fields changed directly since loading return to what the text says, and
// that a replay log is read again.
OverrideResult applyOverride(Scenario& scenario, const std::string& assignment) {
    OverrideResult out;
    try {
        std::vector<std::string> overrides = scenario.overrides;
        overrides.push_back(assignment);
        LoadResult r = build(scenario.sourceText, scenario.sourceName, scenario.baseDir, overrides);
        if (!r) {
            out.error = r.error;
            return out;
        }
        // Replaced only after a successful build. Until then the caller's scenario, including its
        // list of assignments, stays as it was, so a refused assignment is not tried again with
        // the next one.
        scenario = std::move(r.scenario);
        out.ok = true;
    } catch (const std::exception& e) {
        out.error = "--set " + assignment + ": " + e.what();
    }
    return out;
}

std::string tomlString(const std::string& s) {
    // Text that is not UTF-8 (bytes of a command line may be anything):
    // each byte beyond ASCII as its Latin-1 code point keeps the file valid
    // and the bytes legible.
    const bool utf8 = firstInvalidUtf8(s) == std::string::npos;
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F || (u >= 0x80 && !utf8)) {
            // The value is at most 0xFF, so a backslash, "u", four digits and the terminator take
            // 7 of the 8 bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string effectiveToml(const Scenario& scenario) {
    // The show functions take a non-const Scenario, so they work on a copy.
    Scenario s = scenario;
    std::ostringstream out;
    // Every key of the table, section by section, with the value in force.
    // The preset is written too; the explicit oscillator keys that follow
    // it override it, as in any file.
    // (Grouped by section in the order sections first appear, wherever in
    // the table a key was added.)
    std::vector<std::pair<std::string, std::string>> sections;
    for (const KeyDef& d : keys()) {
        const std::string& key = d.info.key;
        const size_t dot = key.find('.');
        const std::string sec = key.substr(0, dot);
        auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& p) { return p.first == sec; });
        if (it == sections.end()) it = sections.insert(sections.end(), {sec, ""});
        const std::string value = d.show(s);
        // A key left to a draw from the seed shows a placeholder, not a
        // value: it stays absent, and the seed written here draws it again.
        if (!value.empty() && value.front() == '(') {
            // "(drawn)" loses its brackets here: the 5 characters from index 1 on are "drawn", and
            // the line reads "# power_up_at: absent, drawn from the seed".
            it->second += "# " + key.substr(dot + 1) + ": absent, " + value.substr(1, value.size() - 2) +
                          " from the seed\n";
            continue;
        }
        it->second += key.substr(dot + 1) + " = " + value + "\n";
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        out << (i ? "\n[" : "[") << sections[i].first << "]\n" << sections[i].second;
    }
    // The events, with the fields parseEvent() reads: a field added there
    // must be written here too.
    for (const TimelineEvent& e : s.timeline) {
        const EventType* type = nullptr;
        for (const auto& et : kEventTypes) {
            if (et.kind == e.kind) type = &et;
        }
        // An event whose kind has no row in the table has no name to be written under, so it is
        // left out.
        if (type == nullptr) continue;
        out << "\n[[timeline]]\ntype = \"" << type->name << "\"\nat = " << fmtExact(e.at) << "\n";
        // For the vanish events this may write a duration of 0, which parseEvent() accepts for
        // them.
        if (type->takesDuration) out << "duration = " << fmtExact(e.duration) << "\n";
        switch (e.kind) {
        case EventKind::Satellites:
            // Counts that were not given are negative and are not written, because parseEvent()
            // would refuse them when the text is read back.
            if (e.gps >= 0) out << "gps = " << e.gps << "\n";
            if (e.bds >= 0) out << "bds = " << e.bds << "\n";
            if (e.glonass >= 0) out << "glonass = " << e.glonass << "\n";
            break;
        case EventKind::Corruption:
            out << "corrupt_rate = " << fmtExact(e.faults.corruptRate) << "\n"
                << "drop_rate = " << fmtExact(e.faults.dropRate) << "\n"
                << "garbage_rate = " << fmtExact(e.faults.garbageRate) << "\n"
                << "garbage_max = " << e.faults.garbageMaxBytes << "\n"
                << "overlong_rate = " << fmtExact(e.faults.overlongRate) << "\n"
                << "overlong_length = " << e.faults.overlongLength << "\n"
                << "glitch_rate = " << fmtExact(e.faults.glitchRate) << "\n";
            break;
        case EventKind::WireLow:
            out << "bus = \"" << (e.bus == BusName::Lcd ? "lcd" : "sensor") << "\"\n"
                << "wire = \"" << (e.wire == BusWire::Scl ? "scl" : "sda") << "\"\n";
            break;
        case EventKind::GarbageBurst: out << "length = " << e.length << "\n"; break;
        default: break;
        }
    }
    return out.str();
}

// The defaults are printed from a default-constructed scenario, so the listing follows the code
// without a second copy of the values. The oscillator figures are those of OscillatorParams
// itself, as no preset is applied here.
std::vector<KeyInfo> scenarioKeys() {
    std::vector<KeyInfo> out;
    Scenario defaults;
    for (const KeyDef& d : keys()) {
        KeyInfo info = d.info;
        info.defaultValue = d.show(defaults);
        out.push_back(info);
    }
    return out;
}

// Written by hand, unlike scenarioKeys(): names, ranges and defaults have to be kept in step with
// kEventTypes, with the limits in parseEvent() and with the defaults of TimelineEvent.
std::vector<KeyInfo> timelineKeys() {
    return {
        {"type", "string", "", "pps_outage, pps_missing, pps_extra, fix_loss, satellites, corruption, garbage_burst, reference_absent, power_cycle, lcd_vanish, sensor_vanish, core_hold, wire_low", "(required)", "what happens"},
        {"at", "number", "s", "0 to 1e7", "(required)", "when, in true seconds since the start"},
        {"duration", "number", "s", "0 to 1e7", "(required above 0 for windows)", "length of the window; for power_cycle the off time; for lcd_vanish and sensor_vanish 0 or absent means for good"},
        {"gps, bds, glonass", "integer", "", "0 to 16", "unchanged", "satellites: new count in use of that system"},
        {"corrupt_rate, drop_rate, garbage_rate, overlong_rate, glitch_rate", "number", "per byte / per second", "0 to 1", "0", "corruption: the line faults during the window (they replace the receiver's own)"},
        {"garbage_max, overlong_length", "integer", "bytes", "1 to 4096 / 24 to 4096", "40 / 300", "corruption: longest garbage burst, length of the over-long sentence"},
        {"length", "integer", "bytes", "1 to 65536", "(required)", "garbage_burst: bytes in the burst"},
        {"bus", "string", "", "\"sensor\" or \"lcd\"", "\"sensor\"", "wire_low: the bus whose wire is held low"},
        {"wire", "string", "", "\"sda\" or \"scl\"", "\"sda\"", "wire_low: which of its wires"},
    };
}

}  // namespace sim::world
