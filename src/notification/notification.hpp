#pragma once
// Native notification delivery: one notification through the chain of four paths.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::notification {

// Success, or one UTF-8 error text.
using DeliveryResult = std::expected<void, std::string>;

// Tries terminal-notifier, the notification center, osascript and the desktop notifier in order.
DeliveryResult deliver_notification(std::string_view title, std::string_view body);

std::string macos_bundle_id();
std::optional<std::filesystem::path> find_app_bundle();
std::optional<std::filesystem::path> find_terminal_notifier();

}  // namespace quorel::notification
