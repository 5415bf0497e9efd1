/*
 * Decides whether a target from a page may be opened by the desktop, and serves the shell
 * plug-in's one command, open. check_open_target runs its tests cheapest first: the length bound,
 * UTF-8 validity, NUL and control characters, a mailto query naming an attachment field, and last
 * the bounded regular expression. ShellPlugin::handle takes the path argument, refuses a chosen
 * program, runs that check, and only then passes the URI to the backend on the main thread,
 * answering the call from there.
 */
#include "shell/shell_plugin.hpp"

#include "base/bounded_regex.hpp"
#include "base/page_bounds.hpp"
#include "base/utf8.hpp"
#include "shell/backend.hpp"
#include "shell/core_families.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace quorel::shell {

bool is_allowed_open_target(std::string_view target) {
    // The pattern is compiled once, on the first call, and shared by every later call.
    static const Regex pattern = [] {
        auto compiled = Regex::compile(open_target_pattern);
        if (!compiled) std::abort();  // a built-in constant
        return std::move(*compiled);
    }();
    // A target that would cost more than the engine's bound is refused like a mismatch.
    const auto found = pattern.search(target);
    // Both are needed: a search that produced a result, and that result being a match.
    return found && *found;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Compares byte by byte, ignoring ASCII case; the lengths must be equal, so "Attach" equals
    // "attach" but not "attach ".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A field name of a mailto query as a mail client reads it: percent-decoded, blanks trimmed.
std::string field_name(std::string_view field) {
    // Only the part before the first '=' is the name; a field with no '=' is all name.
    const std::string_view raw = field.substr(0, field.find('='));
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Only a complete %XX with two hex digits is decoded, and just once: "%61ttach" becomes
        // "attach", while "%zz", or a "%6" at the end, stays as written.
        if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            name += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        } else {
            name += raw[i];
        }
    }
    // Whitespace is trimmed from both ends after decoding, so " attach" and "%20attach" both read
    // as attach.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!name.empty() && blank(static_cast<unsigned char>(name.back()))) name.pop_back();
    const auto first = std::find_if_not(name.begin(), name.end(), blank);
    return std::string(first, name.end());
}

// Mail clients that honour attach= or attachment= attach local files to the new message.
bool mailto_asks_for_attachment(std::string_view target) {
    constexpr std::string_view scheme = "mailto:";
    // The scheme is matched without regard to case, so "MAILTO:" targets are checked too.
    if (target.size() < scheme.size() || !equals_ignoring_case(target.substr(0, scheme.size()), scheme)) return false;
    const auto query = target.find('?');
    if (query == std::string_view::npos) return false;
    // Every separator a client might split on; a stricter reading only refuses more.
    std::string_view rest = target.substr(query + 1);
    while (true) {
        // Each field ends at the next &, ?, ; or #, and the last one runs to the end. Example:
        // "mailto:a?subject=x#Attachment=y" yields subject, then Attachment, which refuses.
        const auto end = rest.find_first_of("&?;#");
        const std::string name = field_name(rest.substr(0, end));
        if (equals_ignoring_case(name, "attach") || equals_ignoring_case(name, "attachment")) return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

std::expected<void, std::string> check_open_target(std::string_view target) {
    using bounds::max_open_target_bytes;
    // The length comes first, so the scans that follow only ever walk a bounded text.
    if (target.size() > max_open_target_bytes)
        return std::unexpected("the open target is longer than " + std::to_string(max_open_target_bytes) + " bytes");
    if (!utf8::is_valid(target)) return std::unexpected(std::string("the open target is not valid UTF-8"));
    for (std::size_t i = 0; i < target.size();) {
        const auto [code, length] = utf8::decode(target, i);
        if (code == 0) return std::unexpected(std::string("the open target holds a NUL character"));
        // Checks decoded code points: C0 controls below 0x20, plus DEL and the C1 range 0x7F to
        // 0x9F, so a two-byte C1 character is refused as well.
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
            return std::unexpected(std::string("the open target holds a control character"));
        i += length;
    }
    // This runs before the pattern because the pattern's ".+" tail would accept any mailto query.
    if (mailto_asks_for_attachment(target))
        return std::unexpected(std::string("a mailto target may not ask for attachments (attach or attachment)"));
    if (!is_allowed_open_target(target))
        return std::unexpected("the open target does not match " + std::string(open_target_pattern));
    return {};
}

namespace {

class ShellPlugin final : public Plugin {
public:
    std::string_view name() const override { return "shell"; }

    bool handle(App& app, Invocation& invocation) override {
        // Every path through handle answers the reply and returns true, so the shell's "not found"
        // fallback is never used for this plug-in.
        if (invocation.command != "open") {
            invocation.reply.reject(not_provided_text("plugin:shell|" + invocation.command));
            return true;
        }
        auto target = invocation.string_arg("path");
        if (!target) {
            invocation.reply.reject(target.error());
            return true;
        }
        // A with that is present but null is treated like an absent one.
        if (invocation.args.contains("with") && !invocation.args["with"].is_null()) {
            invocation.reply.reject(std::string("choosing the program to open with is not provided by this shell"));
            return true;
        }
        if (auto checked = check_open_target(*target); !checked) {
            invocation.reply.reject(checked.error());
            return true;
        }
        // The desktop's handler is started from the main thread; the target is one URI argument.
        auto reply = std::make_shared<Reply>(std::move(invocation.reply));
        // Reply is move-only, while the posted task must be copyable, so the Reply travels in a
        // shared_ptr; if the last copy of the task is destroyed without running, the Reply's
        // destructor rejects the call.
        app.backend().post_to_main([self = app.borrow(), uri = std::move(*target), reply]() mutable {
            auto opened = self.backend().open_uri(uri);
            if (opened) reply->resolve(nullptr);
            else reply->reject(opened.error());
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace quorel::shell
