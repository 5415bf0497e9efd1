#pragma once
// One bridge call as the command handler and plug-ins see it.
#include "context/access_control.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell {

using Json = nlohmann::json;

// Answers one bridge call exactly once, from any thread. The sink brings the answer to the
// page (the backend hops to the UI thread and drops it when the view is gone). A reply that
// is destroyed unanswered rejects, so every promise settles.
class Reply {
public:
    using Sink = std::function<void(bool ok, Json value)>;
    Reply() = default;
    explicit Reply(Sink sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(Json value);
    void reject(Json value);
    bool answered() const { return !sink_; }

private:
    Sink sink_;
};

struct Invocation {
    std::string command;  // the command text as sent (application command) or the plug-in's command name
    Json args = Json::object();
    Reply reply;
    std::vector<context::CallerContext> access;  // entries the authority kept for the call

    // A required string argument, or the shell's argument text:
    // "invalid args `title` for command `show_native_notification`: <reason>".
    std::expected<std::string, std::string> string_arg(std::string_view name) const;
    // The same, moved out of the arguments, so a large text is not copied.
    std::expected<std::string, std::string> take_string_arg(std::string_view name);
};

// The string member `name` of a JSON object, moved out of it; none when the value is not an
// object or the member is missing or not a string.
std::optional<std::string> take_string_member(Json& value, std::string_view name);

// Whether JSON text nests arrays and objects deeper than bounds::max_json_depth. Checked on
// page text before it is parsed: the JSON library copies, compares and writes recursively.
bool nested_too_deeply(std::string_view json_text);
// The rejection of a bridge message that is: "bridge call refused: the message is nested
// deeper than 128 levels".
std::string nested_too_deeply_text();

// Why page JSON text was not taken.
enum class PageJsonError { nul_byte, too_deep, not_json };
// Every parse of JSON text from a page goes through here. A NUL byte anywhere is refused: the
// JSON library takes it for the end of the input and would read "{}\0junk" as {}. Then the
// nesting bound, then the parse.
std::expected<Json, PageJsonError> parse_page_json(std::string_view text);

// The rejection of a call whose argument text is over bounds::max_argument_bytes:
// "bridge call refused: the arguments are larger than 1048576 bytes".
std::string argument_bytes_text();

// Returns true when it took the call; false leaves the invocation unanswered for the shell,
// which then rejects it with "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace quorel::shell
