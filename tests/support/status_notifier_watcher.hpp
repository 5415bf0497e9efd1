#pragma once
// A StatusNotifierWatcher on the session bus standing in for a desktop panel: it records the
// tray items that register, and reads and clicks their menus as a panel does.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorel::test {

// A registered item: the bus name that serves it and its object path.
struct StatusNotifierItemAddress {
    std::string bus_name;
    std::string object_path;
    bool operator==(const StatusNotifierItemAddress&) const = default;
};

// The org.kde.StatusNotifierItem properties a panel shows.
struct StatusNotifierItemProperties {
    std::string id;
    std::string title;
    std::string status;
    std::string tooltip_title;  // empty when the item has no ToolTip property
    std::string icon_name;
    std::string icon_theme_path;
    std::string menu_path;
};

// One top-level entry of a com.canonical.dbusmenu layout.
struct MenuEntry {
    int id = 0;
    std::string label;
    std::string type = "standard";  // unless the item says otherwise ("separator", ...)
    bool enabled = true;
    bool visible = true;
    bool has_submenu = false;
    bool has_shortcut = false;
};

class StatusNotifierWatcher {
public:
    // Owns org.kde.StatusNotifierWatcher on the session bus; throws std::runtime_error when the
    // bus or the name cannot be had.
    StatusNotifierWatcher();
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    std::vector<StatusNotifierItemAddress> items() const;
    std::optional<StatusNotifierItemAddress> wait_for_item(std::chrono::milliseconds timeout) const;

    // Panel side, callable from any thread; errors are the D-Bus error messages.
    std::expected<StatusNotifierItemProperties, std::string> read_properties(
        const StatusNotifierItemAddress& item) const;
    std::expected<std::vector<MenuEntry>, std::string> read_menu(const StatusNotifierItemAddress& item) const;
    // Sends Event(id, "clicked", ...) to the item's menu and waits for the reply.
    std::expected<void, std::string> click(const StatusNotifierItemAddress& item, int menu_entry_id) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorel::test
