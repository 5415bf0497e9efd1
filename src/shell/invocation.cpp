#include "shell/invocation.hpp"

#include <utility>

namespace quorel::shell {

namespace {
// The rejection of a call whose handler let it go without answering.
constexpr const char* dropped_text = "the command ended without an answer";
}  // namespace

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) reject(dropped_text);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) reject(dropped_text);
}

void Reply::resolve(Json value) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(true, std::move(value));
}

void Reply::reject(Json value) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(false, std::move(value));
}

std::expected<std::string, std::string> Invocation::string_arg(std::string_view name) const {
    const auto fail = [&](std::string_view reason) {
        std::string text = "invalid args `";
        text.append(name).append("` for command `").append(command).append("`: ").append(reason);
        return std::unexpected(std::move(text));
    };
    if (!args.is_object()) return fail("command " + command + " missing required key " + std::string(name));
    const auto found = args.find(std::string(name));
    if (found == args.end()) return fail("command " + command + " missing required key " + std::string(name));
    try {
        return found->get<std::string>();
    } catch (const Json::type_error& error) {
        return fail(error.what());
    }
}

}  // namespace quorel::shell
