#include "base/log.hpp"

#include <gtest/gtest.h>

namespace quorel::log {
namespace {

TEST(QuotedTest, EscapesWhatWouldHideOrBreakTheLine) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"Hello, world", R"("Hello, world")"},
        {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
        {"a\\b", R"("a\\b")"},
        {"tab\tcr\rnul"s + '\0' + "end", R"("tab\tcr\rnul\0end")"},
        {"it's", R"("it's")"},                                    // single quote stays
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},               // other controls
        {"\xc2\x85", R"("\u{85}")"},                              // C1 control (NEL)
        {"a\xc2\xa0" "b", R"("a\u{a0}b")"},                       // no-break space
        {"\xe3\x80\x80", R"("\u{3000}")"},                        // ideographic space
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},    // line and paragraph separators
        {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u{200b}\u{feff}")"},    // format characters
        {"\xee\x80\x80", R"("\u{e000}")"},                        // private use
        {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                  // unassigned (noncharacter)
        {"e\xcc\x81", R"("e\u{301}")"},                           // combining acute accent
        {"\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x94\x94", "\"\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x94\x94\""},  // 한글 🔔
    };
    // Streams the expected text on failure, since the inputs themselves may hold invisible
    // characters.
    for (const auto& c : cases) EXPECT_EQ(log::quoted(c.text), c.expected) << c.expected;
}

TEST(QuotedTest, InvalidUtf8ShowsEachByte) {
    // Only the invalid byte is escaped, and the valid letters around it stay as they are.
    EXPECT_EQ(log::quoted("a\xff" "b"), R"("a\xffb")");
    EXPECT_EQ(log::quoted("\xe2\x82"), R"("\xe2\x82")");        // cut short
    EXPECT_EQ(log::quoted("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // encoded surrogate
    EXPECT_EQ(log::quoted("\xc0\xaf"), R"("\xc0\xaf")");        // overlong
}

}  // namespace
}  // namespace quorel::log
