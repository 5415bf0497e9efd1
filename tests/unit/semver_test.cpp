#include "context/semver.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorel::context {
namespace {

struct ValidCase {
    std::string text;
    SemVer expected;
};

TEST(SemVer, ParsesValidVersionsAndPrintsThemBack) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const ValidCase cases[] = {
        {"1.0.2", {1, 0, 2, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"18446744073709551615.18446744073709551615.18446744073709551615", {max, max, max, "", ""}},
        {"1.2.3-alpha", {1, 2, 3, "alpha", ""}},
        {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
        {"1.2.3-0.3.7", {1, 2, 3, "0.3.7", ""}},
        {"1.2.3-x.7.z.92", {1, 2, 3, "x.7.z.92", ""}},
        {"1.2.3-0A.is.legal", {1, 2, 3, "0A.is.legal", ""}},
        {"1.2.3--", {1, 2, 3, "-", ""}},
        {"1.0.0-alpha-a.b-c-somethinglong", {1, 0, 0, "alpha-a.b-c-somethinglong", ""}},
        {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
        {"1.0.0+001.0000", {1, 0, 0, "", "001.0000"}},
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
        {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_semver(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(to_string(*parsed), c.text);
    }
}

struct InvalidCase {
    std::string text;
    std::string message;
    std::size_t position;
};

TEST(SemVer, RejectsInvalidVersionsWithPositionAndReason) {
    const InvalidCase cases[] = {
        {"", "empty version text", 0},
        {"1", "unexpected end of input after major version number, expected '.'", 1},
        {"1.", "unexpected end of input while parsing minor version number", 2},
        {"1.0", "unexpected end of input after minor version number, expected '.'", 3},
        {"1.0.", "unexpected end of input while parsing patch version number", 4},
        {"v1.0.0", "unexpected character 'v' while parsing major version number", 0},
        {" 1.0.0", "unexpected byte 0x20 while parsing major version number", 0},
        {"1.0.0 ", "unexpected byte 0x20 after the version", 5},
        {"1,0.0", "unexpected character ',' after major version number, expected '.'", 1},
        {"1.0.x", "unexpected character 'x' while parsing patch version number", 4},
        {"01.0.0", "invalid leading zero in major version number", 0},
        {"1.00.0", "invalid leading zero in minor version number", 2},
        {"1.0.01", "invalid leading zero in patch version number", 4},
        {"18446744073709551616.0.0", "major version number does not fit in 64 bits", 0},
        {"1.99999999999999999999.0", "minor version number does not fit in 64 bits", 2},
        {"1.0.0-", "empty identifier in pre-release identifier", 6},
        {"1.0.0-a..b", "empty identifier in pre-release identifier", 8},
        {"1.0.0-a.", "empty identifier in pre-release identifier", 8},
        {"1.0.0-01", "invalid leading zero in pre-release identifier", 6},
        {"1.0.0-a.00", "invalid leading zero in pre-release identifier", 8},
        {"1.0.0-a_b", "unexpected character '_' in pre-release identifier", 7},
        {"1.0.0-+b", "empty identifier in pre-release identifier", 6},
        {"1.0.0+", "empty identifier in build metadata", 6},
        {"1.0.0+a..b", "empty identifier in build metadata", 8},
        {"1.0.0+a+b", "unexpected character '+' in build metadata", 7},
        {"1.0.0-\xc3\xa9", "unexpected byte 0xc3 in pre-release identifier", 6},
        {std::string("1.0.0\0", 6), "unexpected byte 0x00 after the version", 5},
        {std::string("1.0\0.0", 6), "unexpected byte 0x00 after minor version number, expected '.'", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_semver(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.message);
        EXPECT_EQ(parsed.error().position, c.position);
        EXPECT_EQ(parsed.error().to_string(), c.message + " at position " + std::to_string(c.position));
    }
}

TEST(SemVer, LongInputFailsCleanly) {
    const std::string huge = "1.0.0-" + std::string(1 << 16, 'a') + "+" + std::string(1 << 16, '9');
    const auto parsed = parse_semver(huge);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->build.size(), std::size_t{1} << 16);
    EXPECT_FALSE(parse_semver(std::string(1 << 16, '9') + ".0.0").has_value());
}

}  // namespace
}  // namespace quorel::context
