#include "shell/gtk/tray_icon.hpp"

#include "base/log.hpp"

#include <system_error>

namespace quorel::shell::gtk {

namespace {

std::expected<std::filesystem::path, std::string> write_icon_png(const Image& image, const std::string& id,
                                                                 std::filesystem::path& dir) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("tray icon: the image is not ") + std::to_string(image.width) + " x " +
                               std::to_string(image.height) + " RGBA pixels");
    glib::Error error;
    glib::Chars made(g_dir_make_tmp("quorel-tray-XXXXXX", error.out()));
    if (!made) return std::unexpected("tray icon: " + std::string(error->message));
    dir = made.get();
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    auto path = dir / (id + ".png");
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", error.out(), nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::unexpected("tray icon: " + std::string(error->message));
    return path;
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(App& app, const TrayIconSettings& settings) {
    std::unique_ptr<TrayIcon> tray(new TrayIcon(app.borrow()));

    std::filesystem::path icon_path;
    if (settings.icon) {
        auto written = write_icon_png(*settings.icon, settings.id, tray->icon_dir_);
        if (!written) {
            tray->remove_icon_file();
            return std::unexpected(written.error());
        }
        icon_path = *written;
    }

    tray->menu_ = glib::Ref<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    if (settings.menu) {
        for (const MenuItem& item : settings.menu->items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.accelerator) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
                if (key == 0)
                    return std::unexpected("tray menu: invalid accelerator " + *item.accelerator + " for " + item.id);
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_.get()), widget);
            auto& id = tray->item_ids_.emplace_back(std::make_unique<std::string>(item.id));
            auto* self = tray.get();
            struct Target {
                TrayIcon* tray;
                const std::string* id;
            };
            auto* target = new Target{self, id.get()};
            gulong handler = g_signal_connect_data(
                widget, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* t = static_cast<Target*>(data);
                    t->tray->app_.dispatch_menu_event(MenuEvent{*t->id});
                }),
                target, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags{});
            tray->connections_.emplace_back(widget, handler);
        }
    }
    gtk_widget_show_all(tray->menu_.get());

    // The indicator looks up the session bus and the panel's watcher at the same time; when the
    // watcher answers first it registers on a bus it does not have yet and the icon never
    // appears. So it is made once the bus is connected, which makes its own bus lookup finish at
    // once. The connection is awaited, not waited for: the window's first load must not wait
    // for a D-Bus round trip on the main thread.
    tray->id_ = settings.id;
    tray->icon_path_ = std::move(icon_path);
    tray->title_ = settings.tooltip;
    tray->bus_wait_ = glib::Ref<GCancellable>::adopt(g_cancellable_new());
    g_bus_get(G_BUS_TYPE_SESSION, tray->bus_wait_.get(), bus_ready, tray.get());
    return tray;
}

void TrayIcon::bus_ready(GObject*, GAsyncResult* result, gpointer self) {
    glib::Error error;
    auto bus = glib::Ref<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    // Cancelled only by the icon's destruction: `self` is gone.
    if (!bus && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    static_cast<TrayIcon*>(self)->show_indicator(std::move(bus));
}

void TrayIcon::show_indicator(glib::Ref<GDBusConnection> bus) {
    session_bus_ = std::move(bus);
    indicator_ = glib::Ref<AppIndicator>::adopt(
        app_indicator_new(id_.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) {
        log::line("tray icon: the indicator could not be created");
        return;
    }
    AppIndicator* indicator = indicator_.get();
    if (!icon_path_.empty()) app_indicator_set_icon_full(indicator, icon_path_.c_str(), title_ ? title_->c_str() : "");
    // The status-notifier protocol carries a title, which panels show as the tooltip.
    if (title_) app_indicator_set_title(indicator, title_->c_str());
    // Indicators always open their menu on a click, left or right; there is no other mode.
    app_indicator_set_menu(indicator, GTK_MENU(menu_.get()));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() {
    if (bus_wait_) g_cancellable_cancel(bus_wait_.get());
    connections_.clear();
    remove_icon_file();
}

void TrayIcon::remove_icon_file() {
    if (icon_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
}

}  // namespace quorel::shell::gtk
