#pragma once
#include "shell/gtk/gtk_backend.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace quorel::shell::gtk {

// A status-area icon (StatusNotifierItem through libayatana-appindicator) with its GtkMenu.
// The icon image is written as a PNG into a private temporary folder, since the indicator
// takes images by path.
class TrayIcon {
public:
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(App& app, const TrayIconSettings& settings);
    ~TrayIcon();
    void remove_icon_file();

private:
    explicit TrayIcon(App app) : app_(std::move(app)) {}

    App app_;  // non-owning
    std::filesystem::path icon_dir_;
    glib::Ref<GDBusConnection> session_bus_;  // none without a session bus: the icon then stays local
    glib::Ref<AppIndicator> indicator_;
    glib::Ref<GtkWidget> menu_;
    std::vector<std::unique_ptr<std::string>> item_ids_;
    std::vector<glib::SignalConnection> connections_;  // declared last: disconnected first
};

}  // namespace quorel::shell::gtk
