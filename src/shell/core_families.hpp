#pragma once
// The shell's built-in command families ("plugin:app|version", ...) other than `event`,
// which lives with the bridge because its page listeners do.
#include "shell/app.hpp"

#include <string_view>

namespace quorel::shell {

// True for the names of the built-in families, implemented or not.
bool is_core_family(std::string_view name);

// Answers one command of the `app` family; false for a command the family does not have.
bool handle_app_command(App& app, Invocation& invocation);

// The rejection for a built-in command this shell does not implement.
std::string not_provided_text(std::string_view command);

}  // namespace quorel::shell
