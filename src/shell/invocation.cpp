/*
 * Holds one bridge call's answer and arguments, and screens JSON text from a page before it is
 * parsed. A Reply keeps a sink that is cleared as soon as it is used, so resolve, reject, moving
 * and destruction all follow one rule: a call is answered at most once, and a Reply still holding
 * a sink when overwritten or destroyed rejects with dropped_text. Page text is parsed only after
 * the NUL check and the nesting check both pass.
 */
#include "shell/invocation.hpp"

#include "base/page_bounds.hpp"

#include <utility>

namespace quorel::shell {

namespace {
// The rejection of a call whose handler let it go without answering.
constexpr const char* dropped_text = "the command ended without an answer";
}  // namespace

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

// The source is left without a sink, so its destructor no longer rejects the call that now belongs
// to this Reply.
Reply::Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // A call this Reply still owed is rejected before it takes over another, so that earlier
        // promise still settles.
        if (sink_) reject(dropped_text);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) reject(dropped_text);
}

void Reply::resolve(Json value) {
    // The sink is cleared before it is called, so a second resolve or reject, even one made from
    // inside the sink, does nothing.
    if (auto sink = std::exchange(sink_, nullptr)) sink(true, std::move(value));
}

void Reply::reject(Json value) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(false, std::move(value));
}

std::optional<std::string> take_string_member(Json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(std::string(name));
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return std::move(found->get_ref<std::string&>());
}

std::expected<std::string, std::string> Invocation::take_string_arg(std::string_view name) {
    // When the member is missing or is not a string, string_arg is asked only for its refusal
    // text.
    if (auto taken = take_string_member(args, name)) return std::move(*taken);
    return string_arg(name);
}

std::expected<std::string, std::string> Invocation::string_arg(std::string_view name) const {
    const auto fail = [&](std::string_view reason) {
        std::string text = "invalid args `";
        text.append(name).append("` for command `").append(command).append("`: ").append(reason);
        return std::unexpected(std::move(text));
    };
    // Example: args {} with name "path" under command "open" gives "invalid args `path` for
    // command `open`: command open missing required key path".
    if (!args.is_object()) return fail("command " + command + " missing required key " + std::string(name));
    const auto found = args.find(std::string(name));
    if (found == args.end()) return fail("command " + command + " missing required key " + std::string(name));
    try {
        return found->get<std::string>();
    } catch (const Json::type_error& error) {
        // A member that is present but not a string lands here, and the library's message becomes
        // the reason.
        return fail(error.what());
    }
}

bool nested_too_deeply(std::string_view json_text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote does not end the string;
            // brackets inside strings never count.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > bounds::max_json_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer with no opener is ignored rather than taking depth below zero, since the
            // text has not been checked as JSON yet.
            --depth;
        }
    }
    return false;
}

std::string nested_too_deeply_text() {
    return "bridge call refused: the message is nested deeper than " + std::to_string(bounds::max_json_depth) +
           " levels";
}

std::expected<Json, PageJsonError> parse_page_json(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(PageJsonError::nul_byte);
    if (nested_too_deeply(text)) return std::unexpected(PageJsonError::too_deep);
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::unexpected(PageJsonError::not_json);
    return parsed;
}

std::string argument_bytes_text() {
    return "bridge call refused: the arguments are larger than " + std::to_string(bounds::max_argument_bytes) +
           " bytes";
}

}  // namespace quorel::shell
