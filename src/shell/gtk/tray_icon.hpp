#pragma once
#include "shell/gtk/gtk_backend.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorel::shell::gtk {

// A status-area icon (StatusNotifierItem through libayatana-appindicator) with its GtkMenu.
// The icon image is written as a PNG into a private temporary folder, since the indicator
// takes images by path. The menu exists at once; the indicator is made once the session bus
// is connected, without the main loop waiting for it.
class TrayIcon {
public:
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(App& app, const TrayIconSettings& settings);
    ~TrayIcon();
    void remove_icon_file();

private:
    explicit TrayIcon(App app) : app_(std::move(app)) {}
    static void bus_ready(GObject* source, GAsyncResult* result, gpointer self);
    void show_indicator(glib::Ref<GDBusConnection> bus);

    App app_;  // non-owning
    std::filesystem::path icon_dir_;
    std::string id_;
    std::filesystem::path icon_path_;
    std::optional<std::string> title_;
    glib::Ref<GCancellable> bus_wait_;  // cancelled on destruction: the bus may answer later
    glib::Ref<GDBusConnection> session_bus_;  // none without a session bus: the icon then stays local
    glib::Ref<AppIndicator> indicator_;
    glib::Ref<GtkWidget> menu_;
    std::vector<std::unique_ptr<std::string>> item_ids_;
    std::vector<glib::SignalConnection> connections_;  // declared last: disconnected first
};

}  // namespace quorel::shell::gtk
