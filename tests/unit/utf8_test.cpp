/*
 * Checks the utf8 helpers: is_valid accepts empty and well-formed text but rejects stray bytes,
 * overlong forms, surrogates, code points past U+10FFFF and truncated sequences; decode reports
 * the code point and byte length, or length 0 when cut short; lossy replaces each bad byte with
 * U+FFFD.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quorel {
namespace {

TEST(Utf8, ValidOnlyForWellFormedSequences) {
    EXPECT_TRUE(utf8::is_valid(""));
    EXPECT_TRUE(utf8::is_valid("ascii \xED\x95\x9C \xF0\x9F\x94\x94"));
    EXPECT_FALSE(utf8::is_valid("\xff"));
    EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));          // overlong
    EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(utf8::is_valid("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(utf8::is_valid("\xE2\x80"));          // cut short
}

TEST(Utf8, DecodeGivesTheCodePointAndLength) {
    EXPECT_EQ(utf8::decode("\xED\x95\x9C", 0).code_point, U'\uD55C');
    EXPECT_EQ(utf8::decode("\xED\x95\x9C", 0).length, 3u);
    EXPECT_EQ(utf8::decode("a\xF0\x9F\x94\x94", 1).length, 4u);
    EXPECT_EQ(utf8::decode("\xE2\x80", 0).length, 0u);
}

TEST(Utf8, LossyKeepsWellFormedTextAndReplacesEachBadByte) {
    EXPECT_EQ(utf8::lossy("/Applications/\xED\x95\x9C.app"), "/Applications/\xED\x95\x9C.app");
    EXPECT_EQ(utf8::lossy("a\xFF\xC0\xAF" "b"), "a\uFFFD\uFFFD\uFFFDb");
    // Each of the two leftover bytes of the cut-short sequence is replaced on its own, so two
    // replacement characters follow the text.
    EXPECT_EQ(utf8::lossy("cut\xE2\x80"), "cut\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quorel
