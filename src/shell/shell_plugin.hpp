#pragma once
// The link-opening plug-in `shell`.
#include "shell/app.hpp"

#include <memory>
#include <string_view>

namespace quorel::shell {

// Its built-in check of open targets.
inline constexpr std::string_view open_target_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool is_allowed_open_target(std::string_view target);

std::unique_ptr<Plugin> make_shell_plugin();

}  // namespace quorel::shell
