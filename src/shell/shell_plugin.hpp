#pragma once
// The link-opening plug-in `shell`.
#include "shell/app.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorel::shell {

// Its built-in check of open targets.
inline constexpr std::string_view open_target_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool is_allowed_open_target(std::string_view target);

// The whole check of an open target, the pattern last: a clear refusal text, or nothing.
std::expected<void, std::string> check_open_target(std::string_view target);

std::unique_ptr<Plugin> make_shell_plugin();

}  // namespace quorel::shell
