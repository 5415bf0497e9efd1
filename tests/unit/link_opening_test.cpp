// Which targets the link-opening command hands to the desktop, and the reason it gives for the rest.
#include "shell/shell_plugin.hpp"

#include "base/page_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorel::shell {
namespace {

using namespace std::string_literals;

constexpr std::size_t bound = bounds::max_open_target_bytes;
const std::string too_long = "the open target is longer than " + std::to_string(bound) + " bytes";
constexpr const char* not_utf8 = "the open target is not valid UTF-8";
constexpr const char* nul = "the open target holds a NUL character";
constexpr const char* control = "the open target holds a control character";
constexpr const char* attachment = "a mailto target may not ask for attachments (attach or attachment)";
const std::string no_match = "the open target does not match "s + std::string(open_target_pattern);

// `prefix` followed by copies of `unit` while they fit in `bytes`, then single bytes of `fill`
// up to exactly `bytes`.
std::string sized(std::string prefix, std::string_view unit, std::size_t bytes, char fill = 'a') {
    while (prefix.size() + unit.size() <= bytes) prefix += unit;
    prefix.resize(bytes, fill);
    return prefix;
}

TEST(LinkOpening, TargetsAreCheckedBeforeThePattern) {
    const std::string web = "https://clinic.quorel.com/";
    const std::string mail = "mailto:desk@clinic.example?subject=%EC%95%88%EB%82%B4&body=";
    struct Case {
        std::string target;
        std::string refusal;  // empty: opened
    };
    const Case cases[] = {
        {web, ""},
        {"mailto:desk@clinic.example?subject=Hello&body=See%20you", ""},
        {"tel:123456", ""},
        {"https://xn--80ak6aa92e.example/путь", ""},
        // Length: the bound is on bytes, and a target past it is refused whatever it is.
        {sized(web, "a", bound - 1), ""},
        {sized(web, "a", bound), ""},
        {sized(web, "a", bound + 1), too_long},
        {"file://" + std::string(bound + 5000, 'a'), too_long},
        // Mail bodies in Korean, as text (three bytes a syllable) and percent-encoded, well past
        // 2 KiB; a syllable that would end past the bound is refused whole.
        {sized(mail, "\xED\x95\x9C", bound - 2, ' '), ""},
        {sized(mail, "\xED\x95\x9C", bound, '.'), ""},
        {sized(mail, "\xED\x95\x9C", bound - 2, ' ') + "\xED\x95\x9C", too_long},
        {sized(mail, "%ED%95%9C", 4096), ""},
        {sized(mail, "%ED%95%9C", bound + 9), too_long},
        // Would match the pattern, but is not what the desktop would open.
        {"https://x\0y"s, nul},
        {"https://x\ny", control},
        {"https://x\ty", control},
        {"https://x\x7fy", control},
        {"https://x\u0085y", control},
        {"https://x\xff", not_utf8},
        {"https://x\xc0\xaf", not_utf8},
        // Attachments in any case and spelling a mail client would read.
        {"mailto:a@b.c?attach=file:///root/.ssh/id_rsa", attachment},
        {"mailto:a@b.c?subject=x&ATTACHMENT=/etc/passwd", attachment},
        {"mailto:a@b.c?Attach", attachment},
        {"mailto:a@b.c?%61ttach=/etc/shadow", attachment},
        {"mailto:a@b.c?subject=x#&attach=/etc/shadow", attachment},
        {"MailTo:a@b.c?attach=/etc/passwd", attachment},
        {"mailto:a@b.c?subject=attach&body=attachment", ""},
        {"mailto:a@b.c?attached=1", ""},
        {"https://b.c/?attach=1", ""},
        // The pattern itself stays as it is: lower-case schemes only.
        {"HTTPS://clinic.quorel.com/", no_match},
        {"MAILTO:ab", no_match},
        {"file:///etc/passwd", no_match},
        {"", no_match},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.target.substr(0, 80)));
        const auto checked = check_open_target(c.target);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.refusal);
        }
    }
}

}  // namespace
}  // namespace quorel::shell
