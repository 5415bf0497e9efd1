#include "base/bounded_regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorel::Regex;

TEST(BoundedRegex, CompilesWhatJavaScriptAcceptsWithTheUFlagAndRefusesTheRest) {
    const std::string accepted[] = {
        "(?<=a)b", "(?<!a)b", "\\p{L}+", "\\P{Lu}", "(?<year>\\d{4})-\\k<year>", "\\u{1F600}", "\\uD83D\\uDE00",
        "[^]", "[]", "[\\-a]", "\\/", "a{2,}?", "\\cJ", "\\x41\\0", "\\bword\\B", "(a)\\1",
    };
    for (const auto& pattern : accepted) EXPECT_TRUE(Regex::compile(pattern)) << pattern;

    struct Refused {
        std::string pattern;
        std::string reason;
    };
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
        auto result = c.whole ? regex->match(c.subject) : regex->search(c.subject);
        ASSERT_TRUE(result) << c.pattern << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.pattern << " on " << c.subject;
    }
}

TEST(BoundedRegex, CatastrophicBacktrackingAndLongInputEndInAnErrorOrAnAnswer) {
    // Exponential for a backtracking engine without bounds: here it stops with an error.
    auto nested = Regex::compile("(a+)+b");
    ASSERT_TRUE(nested);
    auto result = nested->search(std::string(64, 'a') + "!b");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("more work than allowed"), std::string::npos) << result.error();

    // Stack use does not grow with the subject: a megabyte through a group repeated per character.
    auto per_character = Regex::compile("^(?:a|b)*$");
    ASSERT_TRUE(per_character);
    auto long_result = per_character->match(std::string(1 << 20, 'a'));
    EXPECT_TRUE(!long_result || *long_result);

    auto invalid_utf8 = Regex::compile("a")->search("\xFF");
    EXPECT_FALSE(invalid_utf8);
}

}  // namespace
