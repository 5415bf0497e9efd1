// The real quorel-erp binary behind its tray icon: a StatusNotifierWatcher stands in for the
// panel and clicks the menu over com.canonical.dbusmenu, as a panel does.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/embedded.hpp"
#include "glib/glib_ptr.hpp"
#include "support/app_process.hpp"
#include "support/notification_server.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/x11_window.hpp"

namespace quorel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto start_timeout = 60s;
const std::string window_title = "Quorel ERP";

// Each test gets a fresh app: the fixture's members start it, and SetUp waits for its tray item
// and its window before the test body runs.
class AppTray : public ::testing::Test {
protected:
    // The tray item is awaited before the window, and both ids are kept for the test body.
    void SetUp() override {
        auto registered = watcher.wait_for_item(start_timeout);
        ASSERT_TRUE(registered) << "the tray item never registered";
        item = *registered;
        auto shown = display.wait_for_window(window_title, true, start_timeout);
        ASSERT_TRUE(shown) << "window main never showed";
        window = *shown;
    }

    // Reads the menu again on each call. A read error or a missing label records a failure without
    // ending the test and returns -1, which the click then sends as is.
    int menu_id(const std::string& label) const {
        auto menu = watcher.read_menu(item);
        if (!menu) ADD_FAILURE() << menu.error();
        for (auto& entry : menu.value_or(std::vector<MenuEntry>{}))
            if (entry.label == label) return entry.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    void click(const std::string& label) {
        auto clicked = watcher.click(item, menu_id(label));
        EXPECT_TRUE(clicked) << label << ": " << clicked.error();
    }

    // Polls every 20 ms for up to 10 seconds, returning true as soon as the window has the focus.
    bool wait_for_focus() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!display.has_focus(window)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    void hide_by_close_request() {
        display.request_close(window);
        // An ASSERT inside a helper returns only from the helper, so the calling test goes on
        // after a failure here.
        ASSERT_TRUE(display.wait_for_window(window_title, false, 10s)) << "the close request did not hide the window";
    }

    // Both stand-ins are on the bus before the app starts, as on a desktop.
    NotificationServer notifications;
    StatusNotifierWatcher watcher;
    X11Display display;
    AppProcess app;
    StatusNotifierItemAddress item;
    X11WindowId window = 0;
};

TEST_F(AppTray, ItemShowsTheWindowIconTitleAndExactlyTheThreeEntries) {
    auto properties = watcher.read_properties(item);
    ASSERT_TRUE(properties) << properties.error();
    // The tooltip; an item without a ToolTip property shows its title instead.
    EXPECT_EQ(properties->tooltip_title.empty() ? properties->title : properties->tooltip_title, "Quorel ERP");

    // The icon is the window icon itself, pixel for pixel.
    std::filesystem::path icon = properties->icon_name;
    // A relative icon name is read as a PNG file of that name under the item's icon theme path.
    if (icon.is_relative()) icon = std::filesystem::path(properties->icon_theme_path) / (properties->icon_name + ".png");
    auto pixbuf = glib::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(icon.c_str(), nullptr));
    ASSERT_TRUE(pixbuf) << "icon " << icon;
    auto window_icon = context::default_window_icon();
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf.get()), static_cast<int>(window_icon.width));
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf.get()), static_cast<int>(window_icon.height));
    // Alpha is required so the file has four bytes per pixel, the same layout as the window icon's
    // RGBA data.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get()));
    const auto* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    // Rows are compared one by one because the pixbuf's rowstride may pad each row, while the
    // window icon's data is packed at width × 4 bytes; a 32-pixel-wide icon gives 128 bytes per
    // row whatever the stride.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf.get()));
    const std::size_t row_bytes = window_icon.width * 4;
    for (std::size_t row = 0; row < window_icon.height; ++row) {
        ASSERT_TRUE(std::equal(pixels + row * stride, pixels + row * stride + row_bytes,
                               window_icon.rgba.begin() + static_cast<std::ptrdiff_t>(row * row_bytes)))
            << "row " << row << " differs from the window icon";
    }

    auto menu = watcher.read_menu(item);
    ASSERT_TRUE(menu) << menu.error();
    std::vector<std::string> labels;
    for (auto& entry : *menu) {
        labels.push_back(entry.label);
        EXPECT_EQ(entry.type, "standard") << entry.label;
        EXPECT_TRUE(entry.enabled) << entry.label;
        EXPECT_TRUE(entry.visible) << entry.label;
        EXPECT_FALSE(entry.has_submenu) << entry.label;
        EXPECT_FALSE(entry.has_shortcut) << entry.label;
    }
    // The comparison also fixes the order and rules out any further entry, separators included.
    EXPECT_EQ(labels, (std::vector<std::string>{"Open / Show", "Test notification", "Quit"}));
}

TEST_F(AppTray, CloseHidesTheWindowAndOpenShowShowsAndFocusesIt) {
    // On a visible window that lost the focus, Open / Show gives it back.
    display.drop_focus();
    ASSERT_FALSE(display.has_focus(window));
    click("Open / Show");
    EXPECT_TRUE(wait_for_focus()) << "Open / Show did not focus the visible window";

    hide_by_close_request();
    // The pause gives the app time to end, had closing quit it.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app.running());
    EXPECT_FALSE(display.is_viewable(window));
    EXPECT_EQ(watcher.items(), std::vector{item}) << "the tray item must stay";

    click("Open / Show");
    ASSERT_TRUE(display.wait_for_window(window_title, true, 10s)) << "Open / Show did not show the window";
    // The X11 id must equal the one found in SetUp, which shows the hidden window was shown again
    // rather than created anew.
    EXPECT_EQ(display.find_window(window_title), window) << "the same window, not a new one";
    EXPECT_TRUE(wait_for_focus()) << "Open / Show did not focus the shown window";

    // A second close still hides.
    hide_by_close_request();
    EXPECT_TRUE(app.running());
}

TEST_F(AppTray, TestNotificationReachesTheNotificationServer) {
    click("Test notification");
    // Waits up to 30 s for the notification server to have recorded one notification.
    auto shown = notifications.wait_for_history(1, 30s);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Quorel ERP");
    EXPECT_EQ(shown[0].body, "Test notification \u2014 app is running in the background (tray).");
    // Besides the server's record, the app's own stderr line about the delivery is awaited.
    EXPECT_TRUE(app.wait_for_line("[Quorel ERP] notification shown via ", 10s));
    EXPECT_TRUE(app.running());
}

class AppTrayQuit : public AppTray, public ::testing::WithParamInterface<bool> {};

TEST_P(AppTrayQuit, QuitEndsTheProcessWithExitCodeZero) {
    // With the parameter true, the window is hidden first, so Quit is tested from the tray alone
    // as well as with the window on screen.
    if (GetParam()) hide_by_close_request();
    // The app may end before it answers the click, so the click's own reply is not checked.
    (void)watcher.click(item, menu_id("Quit"));
    auto status = app.wait_for_exit(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    // Requires a normal exit with code zero; ending by a signal does not compare equal.
    EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
}

// ::testing::Bool runs the test with false and with true, and the name generator calls these
// WhileShown and WhileHidden.
INSTANTIATE_TEST_SUITE_P(WindowShownOrHidden, AppTrayQuit, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "WhileHidden" : "WhileShown"; });

// The icon appears once the app's bus connection is there, not in the setup hook itself: its
// menu must act from the moment the panel sees it, before the window or its page is ready.
TEST(AppTrayEarly, OpenAndQuitAnswerAsSoonAsTheItemRegisters) {
    StatusNotifierWatcher watcher;
    AppProcess app;
    auto item = watcher.wait_for_item(start_timeout);
    ASSERT_TRUE(item) << "the tray item never registered";
    auto menu = watcher.read_menu(*item);
    ASSERT_TRUE(menu) << menu.error();
    auto id_of = [&](const std::string& label) {
        // A missing label gives -1 instead of ending the test, so the click that follows reports
        // the problem.
        auto entry = std::ranges::find(*menu, label, &MenuEntry::label);
        return entry == menu->end() ? -1 : entry->id;
    };
    // The Open / Show click must be answered, even if the window may not exist yet.
    auto opened = watcher.click(*item, id_of("Open / Show"));
    EXPECT_TRUE(opened) << opened.error();
    (void)watcher.click(*item, id_of("Quit"));
    auto status = app.wait_for_exit(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
}

}  // namespace
}  // namespace quorel::test
