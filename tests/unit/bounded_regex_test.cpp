/*
 * Tests quorel::Regex, which compiles patterns in JavaScript's u-flag syntax and runs them over
 * UTF-8 text within limits. compile returns a Regex or an error text. match, which needs the whole
 * subject to match, and search, which accepts a match anywhere, each return a bool or an error
 * text, so a failure to run is told apart from no match. The tests pin which patterns compile and
 * what ., $, \w, \s, \v and back-references mean. They also check that excessive work, very long
 * input and invalid UTF-8 end in an error or an answer.
 */
#include "base/bounded_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorel::Regex;

TEST(BoundedRegex, CompilesWhatJavaScriptAcceptsWithTheUFlagAndRefusesTheRest) {
    // Each accepted pattern is valid JavaScript with the u flag. They include lookbehind, named
    // groups, code-point escapes, a surrogate pair, the empty class [] and the any-character class
    // [^].
    const std::string accepted[] = {
        "(?<=a)b", "(?<!a)b", "\\p{L}+", "\\P{Lu}", "(?<year>\\d{4})-\\k<year>", "\\u{1F600}", "\\uD83D\\uDE00",
        "[^]", "[]", "[\\-a]", "\\/", "a{2,}?", "\\cJ", "\\x41\\0", "\\bword\\B", "(a)\\1",
    };
    // \- is accepted inside a class, as in "[\-a]", but refused on its own below, as u-mode
    // JavaScript does.
    for (const auto& pattern : accepted) EXPECT_TRUE(Regex::compile(pattern)) << pattern;

    struct Refused {
        std::string pattern;
        std::string reason;
    };
    // Each refusal is checked by a substring of its error text. They cover escapes JavaScript does
    // not know, quantifiers with nothing to repeat, inline flags, lone surrogates, back-references
    // to groups that do not exist, and the nesting, length and UTF-8 limits.
    const Refused refused[] = {
        {"\\m", "invalid escape"},
        {"\\-", "invalid escape"},
        {"\\Qa\\E", "invalid escape"},
        {"\\01", "invalid decimal escape"},
        {"\\pL", "invalid property name"},
        {"a{", "lone {"},
        {"a}", "lone }"},
        {"]", "lone ]"},
        {"a**", "nothing to repeat"},
        {"a++", "nothing to repeat"},
        {"(?i)a", "invalid group"},
        {"(*LIMIT_MATCH=1)a", "nothing to repeat"},
        {"\\uD800", "lone surrogate"},
        {"\\u{110000}", "invalid Unicode escape"},
        {"(a)\\2", "non-existent"},
        {"\\44444444444444444444", "does not exist"},
        {std::string(200, '(') + std::string(200, ')'), "too deeply nested"},
        {std::string(64 * 1024, 'a'), "longer than"},
        {"a\xFF", "UTF-8"},
    };
    for (const auto& c : refused) {
        auto compiled = Regex::compile(c.pattern);
        // Patterns are cut to 40 bytes in messages because two of the refused patterns are
        // hundreds or thousands of bytes long.
        ASSERT_FALSE(compiled) << c.pattern.substr(0, 40);
        EXPECT_NE(compiled.error().find(c.reason), std::string::npos) << c.pattern.substr(0, 40) << ": " << compiled.error();
    }
}

TEST(BoundedRegex, MatchesWithJavaScriptMeanings) {
    struct Case {
        std::string pattern;
        std::string subject;
        bool whole;  // match() rather than search()
        bool expected;
    };
    // Without a multiline flag, $ matches only at the very end, so "a\n" has no match even by
    // search. search finds "b" inside "abc", where match needs the whole text.
    const Case cases[] = {
        {"a.c", "abc", true, true},
        {"a.c", "a\nc", true, false},
        {"a.c", "a\rc", true, false},
        {"a.c", "a\xE2\x80\xA8" "c", true, false},  // U+2028 is a line terminator
        {"a.c", "a\xC3\xA9" "c", true, true},       // one code point, two bytes
        {"a$", "a\n", false, false},
        {"\\w+", "caf\xC3\xA9", true, false},        // \w is ASCII
        {"\\p{L}+", "caf\xC3\xA9", true, true},
        {"(a)|b\\1", "b", true, true},               // an unset group matches the empty text
        {"b", "abc", false, true},
        {"b", "abc", true, false},
    };
    for (const auto& c : cases) {
        auto regex = Regex::compile(c.pattern);
        ASSERT_TRUE(regex) << c.pattern << ": " << regex.error();
        // Both calls can fail, so the result is checked for an error before its bool is read.
        auto result = c.whole ? regex->match(c.subject) : regex->search(c.subject);
        ASSERT_TRUE(result) << c.pattern << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.pattern << " on " << c.subject;
    }
}

// Encodes one code point as UTF-8 in 1 to 4 bytes; for example, U+3000 becomes E3 80 80.
std::string utf8(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Compile and run errors are reported as test failures and count as no match.
bool whole_match(std::string_view pattern, std::string_view subject) {
    auto regex = Regex::compile(pattern);
    EXPECT_TRUE(regex) << pattern << ": " << regex.error();
    if (!regex) return false;
    auto result = regex->match(subject);
    EXPECT_TRUE(result) << pattern << ": " << result.error();
    return result && *result;
}

// \s is JavaScript's white space and line terminators, by code point, in every spelling; the
// look-alikes just outside the set (other engines' \s or \v) are not in it.
TEST(BoundedRegex, WhiteSpaceEscapesAreJavaScripts) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    // The others sit next to the runs of spaces on either side, so a range that is off by one
    // shows up.
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 'a', 0x85, 0x9F, 0xA1, 0x180E,
                               0x1FFF, 0x200B, 0x2027, 0x202A, 0x2030, 0x205E, 0x2060, 0x3001, 0xFEFE,
                               0xFF00, 0xD55C, 0x10FFFF};
    // Each code point is tried through five spellings of \s and five of \S: directly, inside a
    // class, in a negated class, with another class member and next to a literal hyphen.
    const char* as_space[] = {"\\s", "[\\s]", "[^\\S]", "[x\\s]", "[\\s-]"};
    const char* as_other[] = {"\\S", "[\\S]", "[^\\s]", "[a\\S]", "[-\\S]"};
    const auto check = [&](char32_t code, bool space) {
        const std::string subject = utf8(code);
        for (const char* pattern : as_space)
            EXPECT_EQ(whole_match(pattern, subject), space) << pattern << " on U+" << std::hex << unsigned(code);
        for (const char* pattern : as_other)
            EXPECT_EQ(whole_match(pattern, subject), !space) << pattern << " on U+" << std::hex << unsigned(code);
    };
    for (const char32_t code : spaces) check(code, true);
    for (const char32_t code : others) check(code, false);

    // \v is the vertical tab alone, as an atom, in a class and as the end of a range.
    for (const unsigned code : {0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x85u, 0x2028u}) {
        EXPECT_EQ(whole_match("\\v", utf8(code)), code == 0x0B) << std::hex << code;
        EXPECT_EQ(whole_match("[\\v]", utf8(code)), code == 0x0B) << std::hex << code;
        EXPECT_EQ(whole_match("[^\\v]", utf8(code)), code != 0x0B) << std::hex << code;
        // In the range from tab to vertical tab, 0x0A and 0x0B match and the larger codes do not.
        EXPECT_EQ(whole_match("[\\t-\\v]", utf8(code)), code <= 0x0B) << std::hex << code;
    }

    // Multi-byte spaces count as one character each, and quantifiers take the whole class.
    EXPECT_TRUE(whole_match("a\\s{3}b", "a" + utf8(0x3000) + utf8(0xA0) + utf8(0xFEFF) + "b"));
    EXPECT_FALSE(whole_match("a\\s{2}b", "a" + utf8(0x3000) + utf8(0xA0) + utf8(0xFEFF) + "b"));
    EXPECT_TRUE(whole_match("\\S{3}", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"));  // three Hangul syllables
    // Negated classes also read whole code points, so the two three-byte syllables around one
    // three-byte space match.
    EXPECT_TRUE(whole_match("[^\\s]+\\s[^\\s]+", "\xED\x95\x9C" + utf8(0x3000) + "\xEA\xB5\xAD"));

    // A class escape cannot end a range, as in JavaScript; a character escape can.
    for (const char* pattern : {"[a-\\s]", "[\\s-z]", "[\\x00-\\s]", "[\\s-\\u{10FFFF}]", "[a-\\S]", "[\\S-z]",
                                "[\\x00-\\S]", "[\\S-\\u{10FFFF}]"}) {
        EXPECT_FALSE(Regex::compile(pattern)) << pattern;
    }
    // A class escape followed by a trailing hyphen is allowed, and the hyphen is then a literal.
    EXPECT_TRUE(whole_match("[\\s-]", "-"));
}

TEST(BoundedRegex, CatastrophicBacktrackingAndLongInputEndInAnErrorOrAnAnswer) {
    // Exponential for a backtracking engine without bounds: here it stops with an error.
    auto nested = Regex::compile("(a+)+b");
    ASSERT_TRUE(nested);
    // 64 a's, then a '!' that no match can cross; the search reports the work limit instead of an
    // answer.
    auto result = nested->search(std::string(64, 'a') + "!b");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("more work than allowed"), std::string::npos) << result.error();

    // Stack use does not grow with the subject: a megabyte through a group repeated per character.
    auto per_character = Regex::compile("^(?:a|b)*$");
    ASSERT_TRUE(per_character);
    auto long_result = per_character->match(std::string(1 << 20, 'a'));
    // Either an error or a match is acceptable here, but not false.
    EXPECT_TRUE(!long_result || *long_result);

    // Invalid UTF-8 in the subject is an error even for a plain literal pattern.
    auto invalid_utf8 = Regex::compile("a")->search("\xFF");
    EXPECT_FALSE(invalid_utf8);
}

}  // namespace
