// Reading a message posted to the bridge, on script values of a context of its own (no display):
// the key alone first, then cmd and args, each measured before it is copied out.
#include "base/page_bounds.hpp"
#include "glib/glib_ptr.hpp"
#include "shell/gtk/bridge_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorel::shell::gtk {
namespace {

constexpr std::string_view key = "0123456789abcdefghij";
constexpr std::size_t bound = bounds::max_argument_bytes;

class Posted {
public:
    // The message is the value of a script expression; KEY and B stand for the key and the bound.
    BridgeMessage read(const std::string& expression) {
        const std::string script = "(() => { const KEY = '" + std::string(key) + "', B = " + std::to_string(bound) +
                                   "; return (" + expression + "); })()";
        auto value = glib::Ref<JSCValue>::adopt(jsc_context_evaluate(context_.get(), script.c_str(), -1));
        EXPECT_EQ(jsc_context_get_exception(context_.get()), nullptr) << expression;
        return read_bridge_message(value.get(), key);
    }

private:
    glib::Ref<JSCContext> context_ = glib::Ref<JSCContext>::adopt(jsc_context_new());
};

struct Expected {
    std::string key{};
    std::string cmd{};
    std::size_t args_bytes = 0;
    bool malformed = false;
    bool args_too_large = false;
};

void expect_read(Posted& posted, const std::string& expression, const Expected& expected) {
    SCOPED_TRACE(expression);
    const BridgeMessage read = posted.read(expression);
    EXPECT_EQ(read.key, expected.key);
    EXPECT_EQ(read.cmd, expected.cmd);
    EXPECT_EQ(read.args.size(), expected.args_bytes);
    EXPECT_EQ(read.malformed, expected.malformed);
    EXPECT_EQ(read.args_too_large, expected.args_too_large);
}

TEST(BridgeMessageTest, NothingButTheKeyIsReadUntilItIsTheRunsKey) {
    Posted posted;
    struct Case {
        const char* message;
        Expected expected;
    };
    const Case cases[] = {
        // Not an object, or no usable key: nothing at all.
        {"'x'.repeat(1 << 24)", {}},
        {"null", {}},
        {"{cmd: 'desktop_ping', args: '{}'}", {}},
        {"{key: 12345, cmd: 'desktop_ping', args: '{}'}", {}},
        {"{key: [KEY], cmd: 'desktop_ping', args: '{}'}", {}},
        // A key that is not exactly the key's length is not even copied, however long.
        {"{key: KEY + 'x', cmd: 'desktop_ping', args: '{}'}", {}},
        {"{key: 'k'.repeat(64 << 20), cmd: 'desktop_ping', args: '{}'}", {}},
        // Twenty characters that take more than twenty bytes cannot be the key.
        {"{key: '\\u00e9'.repeat(20), cmd: 'desktop_ping', args: '{}'}", {}},
        // The key's length but another key: the key alone, for the bridge to refuse.
        {"{key: 'X' + KEY.slice(1), cmd: 'desktop_ping', args: '{}'}", {.key = "X" + std::string(key.substr(1))}},
        {"{key: KEY.slice(0, 19), cmd: 'desktop_ping', args: '{}'}", {.key = std::string(key.substr(0, 19))}},
        // The key: cmd and args.
        {"{key: KEY, cmd: 'desktop_ping', args: '{}'}", {std::string(key), "desktop_ping", 2}},
        {"{key: KEY, args: '{}'}", {.key = std::string(key), .malformed = true}},
        {"{key: KEY, cmd: 'desktop_ping'}", {.key = std::string(key), .malformed = true}},
        {"{key: KEY, cmd: 'desktop_ping', args: {}}", {.key = std::string(key), .malformed = true}},
        {"{key: KEY, cmd: 7, args: '{}'}", {.key = std::string(key), .malformed = true}},
        // No command name is a megabyte long.
        {"{key: KEY, cmd: 'c'.repeat(B + 1), args: '{}'}", {.key = std::string(key), .malformed = true}},
    };
    for (const auto& c : cases) expect_read(posted, c.message, c.expected);
}

TEST(BridgeMessageTest, ArgumentTextIsBoundedInUtf8BytesBeforeItIsCopied) {
    Posted posted;
    const std::string k(key);
    struct Case {
        const char* args;
        std::size_t bytes;  // UTF-8 bytes of the text
    };
    const Case cases[] = {
        {"'a'.repeat(B - 1)", bound - 1},
        {"'a'.repeat(B)", bound},
        {"'a'.repeat(B + 1)", bound + 1},
        {"'a'.repeat(64 << 20)", 64u << 20},
        // Fewer UTF-16 units than the bound, but two, three and four bytes each.
        {"'\\u00e9'.repeat(B / 2)", bound},
        {"'\\u00e9'.repeat(B / 2) + 'a'", bound + 1},
        {"'\\u20ac'.repeat(B / 3) + 'a'", bound},
        {"'\\u20ac'.repeat(B / 3) + 'ab'", bound + 1},
        {"'\\u{1F600}'.repeat(B / 4)", bound},
        {"'\\u{1F600}'.repeat(B / 4) + 'a'", bound + 1},
    };
    for (const auto& c : cases) {
        const bool over = c.bytes > bound;
        expect_read(posted, "{key: KEY, cmd: 'desktop_ping', args: " + std::string(c.args) + "}",
                    {k, "desktop_ping", over ? 0 : c.bytes, false, over});
    }

    // A NUL inside is kept, so the parse can refuse it rather than stop there.
    EXPECT_EQ(posted.read("{key: KEY, cmd: 'desktop_ping', args: '{}\\u0000junk'}").args,
              std::string("{}") + '\0' + "junk");
}

}  // namespace
}  // namespace quorel::shell::gtk
