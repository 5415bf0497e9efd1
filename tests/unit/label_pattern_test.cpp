/*
 * Tests LabelPattern, a glob-style matcher over whole window labels compiled once and then matched
 * many times. Matching is case sensitive and counts UTF-8 characters, with *, ?, character classes
 * and backslash escapes; compile errors carry a byte position and a message. The tests also
 * require matching time to stay polynomial and copies and moves to keep the compiled form.
 */
#include "context/label_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using quorel::context::LabelPattern;

struct MatchCase {
    const char* pattern;
    std::string label;
    bool expected;
};

TEST(LabelPattern, MatchesWholeLabelCaseSensitive) {
    // ? matches exactly one UTF-8 character, so a two-byte é counts once, and a stray invalid byte
    // counts as one character too. A class opens with ! or ^ for negation, takes ] first as a
    // literal, a trailing - as a literal, and ranges over code points. A backslash escapes the
    // next character, inside a class as well.
    const MatchCase cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "MAIN", false},
        {"main", "main ", false},
        {"main", "mai", false},
        {"main", "mainwindow", false},
        {"main", "", false},
        {"main", std::string("main\0", 5), false},
        {"", "", true},
        {"", "a", false},
        {"?ain", "main", true},
        {"?", "", false},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"??", "\xC3\xA9", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"win-*", "win-1", true},
        {"win-*", "win", false},
        {"*-main", "a-main", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*b?d", "abxbcd", true},
        {"[abc]x", "bx", true},
        {"[a-c]", "d", false},
        {"[a-c0-9]", "7", true},
        {"[!a-c]", "d", true},
        {"[!a-c]", "b", false},
        {"[^a]", "a", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?\\[", "?[", true},
        {"[\\]]", "]", true},
        {"[\xCE\xB1-\xCF\x89]", "\xCE\xB2", true},  // Greek alpha to omega
        {"[!\xCE\xB1-\xCF\x89]", "\xCE\xB2", false},
        {"?", "\xFF", true},    // a stray byte is still one character
        {"[a]", "\xFF", false},
    };
    for (const auto& c : cases) {
        auto pattern = LabelPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().to_string();
        EXPECT_EQ(pattern->matches(c.label), c.expected) << "pattern " << c.pattern << " label " << c.label;
        // text() returns the pattern exactly as given to compile.
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(LabelPattern, BadPatternsGivePositionAndMessage) {
    struct Case {
        std::string pattern;
        std::size_t position;
        const char* message;
    };
    // Positions are byte offsets: a bad range reports where its first endpoint starts, an unclosed
    // class reports the [, a dangling escape reports the backslash, and invalid UTF-8 reports the
    // first bad byte. [] counts as unclosed because a ] right after [ is a literal.
    const Case cases[] = {
        {"[z-a]", 1, "invalid range pattern"},
        {"ab[x-a]", 3, "invalid range pattern"},
        {"ab[cd", 2, "unclosed character class"},
        {"[", 0, "unclosed character class"},
        {"[]", 0, "unclosed character class"},
        {"abc\\", 3, "dangling escape at end of pattern"},
        {"a\xFF", 1, "invalid UTF-8"},
        {"[a-\xC3]", 3, "invalid UTF-8"},
    };
    for (const auto& c : cases) {
        auto pattern = LabelPattern::compile(c.pattern);
        ASSERT_FALSE(pattern) << c.pattern;
        EXPECT_EQ(pattern.error().position, c.position) << c.pattern;
        EXPECT_EQ(pattern.error().message, c.message) << c.pattern;
    }
    EXPECT_EQ(LabelPattern::compile("[z-a]").error().to_string(), "invalid range pattern at position 1");
}

TEST(LabelPattern, ManyStarsOnALongLabelStayPolynomial) {
    // Exponential backtracking would never finish here.
    auto pattern = LabelPattern::compile("*a*a*a*a*a*a*a*a*a*a*b");
    ASSERT_TRUE(pattern);
    // A 64 KiB label of a with ten stars; without the final b no match exists, so every way of
    // splitting the stars would be tried.
    const std::string label(64 * 1024, 'a');
    EXPECT_FALSE(pattern->matches(label));
    EXPECT_TRUE(pattern->matches(label + "b"));
}

TEST(LabelPattern, CopiesAndMovesKeepTheCompiledForm) {
    auto compiled = LabelPattern::compile("w[0-9]*");
    ASSERT_TRUE(compiled);
    const LabelPattern copy = *compiled;
    // moved is used after the copy is taken, so copying must not depend on the source's later
    // state, and the moved-to pattern keeps both matching and text().
    LabelPattern moved = std::move(*compiled);
    EXPECT_TRUE(copy.matches("w1x"));
    EXPECT_TRUE(moved.matches("w1x"));
    EXPECT_FALSE(moved.matches("wx"));
    EXPECT_EQ(moved.text(), "w[0-9]*");
}

}  // namespace
