// Script dialogs and print requests stay under the user's control. A clinic page on 127.0.0.1
// frames a third-party page on 127.0.0.2; either may call alert(), confirm(), prompt() and
// print(). Each shows the app's own modal dialog, answered with real keys; from the page's second
// dialog on the user can stop the page's dialogs (Alt+D), and then every further one is answered
// at once until the start page loads again. The tray, close-to-hide and Quit keep working while
// a dialog is on screen.
#include "glib/glib_ptr.hpp"
#include "support/app_process.hpp"
#include "support/relay_harness.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_window.hpp"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace quorel::test {
namespace {

using nlohmann::json;

const std::string app_name = "Quorel ERP";
const std::string stop_label = "_Don't let this page open more dialogs";
const std::string blocked_line = "[Quorel ERP] page dialogs blocked by the user until the start page loads again";

// The clinic page (left half) with, given ?inner=<address>, a third-party frame (right half).
// {dialogs: {run, inner}} from the parent runs one of `runs` here, or passes it on to the inner
// frame; each run reports its result to the top frame. A click anywhere is reported too.
const char* const dialogs_page = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>dialogs fixture</title>
<style>html, body { margin: 0; width: 100%; height: 100%; }
iframe { position: absolute; left: 50%; top: 0; width: 50%; height: 100%; border: 0; }</style></head>
<body>
<script>
(function () {
  function report(entry) {
    entry.page = location.origin;
    window.top.postMessage({ report: entry }, "*");
  }
  var inner = new URLSearchParams(location.search).get("inner");
  var innerFrame = null;
  if (inner) {
    innerFrame = document.createElement("iframe");
    innerFrame.src = inner;
    document.body.appendChild(innerFrame);
  }
  var runs = {
    alerts: function () { for (var i = 1; i <= 200; i++) alert("alert " + i + " of 200"); return "done"; },
    alert: function () { alert("<b>Not bold</b> & <i>plain</i>"); return "closed"; },
    long: function () { alert("\ud55c".repeat(1 << 20)); return "closed"; },
    confirm: function () { return confirm("Delete the record?"); },
    prompt: function () { return prompt("Name?", "default"); },
    print: function () { print(); return "asked"; },
    prints: function () { for (var i = 0; i < 5; i++) print(); return "asked"; }
  };
  window.addEventListener("click", function () { report({ kind: "clicked" }); });
  window.addEventListener("message", function (event) {
    var order = event.source === window.parent && event.data && event.data.dialogs;
    if (!order) return;
    if (order.inner) {
      if (innerFrame) innerFrame.contentWindow.postMessage({ dialogs: { run: order.run } }, "*");
      return;
    }
    setTimeout(function () { report({ kind: "ran", run: order.run, result: runs[order.run]() }); }, 0);
  });
  report({ kind: "loaded" });
})();
</script>
</body></html>)HTML";

// ---- the GTK side of the dialogs, in this process --------------------------------------------

void for_each_widget(GtkWidget* widget, const std::function<void(GtkWidget*)>& visit) {
    visit(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer list) {
            *static_cast<GList**>(list) = g_list_append(*static_cast<GList**>(list), child);
        },
        &children);
    for (GList* child = children; child; child = child->next) for_each_widget(GTK_WIDGET(child->data), visit);
    g_list_free(children);
}

GtkToggleButton* stop_box_of(GtkWidget* dialog) {
    GtkToggleButton* found = nullptr;
    for_each_widget(dialog, [&](GtkWidget* widget) {
        if (GTK_IS_CHECK_BUTTON(widget) && gtk_widget_get_visible(widget) &&
            gtk_button_get_label(GTK_BUTTON(widget)) == stop_label)
            found = GTK_TOGGLE_BUTTON(widget);
    });
    return found;
}

bool shows_text(GtkWidget* dialog, const std::string& text) {
    bool found = false;
    for_each_widget(dialog, [&](GtkWidget* widget) {
        if (GTK_IS_LABEL(widget) && gtk_label_get_text(GTK_LABEL(widget)) == text) found = true;
    });
    return found;
}

// The real app framing the dialogs page, with real keys and clicks through the X server.
class DialogsPage {
public:
    struct Dialog {
        X11WindowId id = 0;
        std::string title;
        GtkWidget* widget = nullptr;  // the same window on the GTK side
    };

    DialogsPage() { server_.add_page("/dialogs.html", dialogs_page, "text/html"); }

    void open() {
        ASSERT_TRUE(app_.wait_loaded());
        for (const auto& origin : {clinic(), third_party()}) ASSERT_TRUE(frame_loaded(view(), origin)) << origin;
        // The window's own X window: a title would also match the tray's fallback window.
        window_ = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(main_window())));
        ASSERT_TRUE(display_.is_viewable(window_));
        mark_page();
    }

    std::string clinic() const { return server_.origin_a(); }
    std::string third_party() const { return server_.other_host(); }
    WebKitWebView* view() const { return app_.view(); }
    GtkWindow* main_window() const { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view()))); }
    X11Display& display() { return display_; }
    std::size_t blocked_lines() const { return log_.count(blocked_line); }

    // Has the clinic page (or its third-party frame) run one of the fixture's runs. The order
    // goes by message, so this returns while the page sits in a dialog.
    void run(const std::string& what, bool third_party = false) {
        evaluate(view(), "document.getElementById('quorel-app-frame').contentWindow.postMessage(" +
                             json{{"dialogs", {{"run", what}, {"inner", third_party}}}}.dump() + ", '*')");
    }

    // The result the page got from its run, once it has one.
    std::optional<json> result(const std::string& what, bool third_party = false, std::chrono::milliseconds wait = 20s) {
        const std::string filter = "__reports.filter(function (r) { return r.kind === 'ran' && r.run === '" + what +
                                   "' && r.page === '" + (third_party ? this->third_party() : clinic()) + "'; })";
        if (!wait_for(view(), filter + ".length > " + std::to_string(seen_[filter]), wait)) return std::nullopt;
        return evaluate(view(), filter)[seen_[filter]++]["result"];
    }

    // The dialogs on screen: top-level windows transient for the app's window.
    std::vector<std::pair<X11WindowId, std::string>> dialogs() { return display_.transients_of(window_); }

    // Waits for the one dialog on screen and for it to have the keyboard focus.
    std::optional<Dialog> dialog() {
        std::optional<Dialog> found;
        const bool shown = iterate_until(
            [&] {
                const auto on_screen = dialogs();
                if (on_screen.size() != 1 || !display_.has_focus(on_screen[0].first)) return false;
                found = Dialog{on_screen[0].first, on_screen[0].second, nullptr};
                return true;
            },
            20s);
        if (!shown) {
            ADD_FAILURE() << "no dialog with the focus; " << dialogs().size() << " on screen";
            return std::nullopt;
        }
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            GtkWidget* widget = GTK_WIDGET(item->data);
            if (gtk_window_get_transient_for(GTK_WINDOW(widget)) == main_window() && gtk_widget_get_visible(widget))
                found->widget = widget;
        }
        g_list_free(toplevels);
        EXPECT_NE(found->widget, nullptr);
        return found;
    }

    // Real keys to the dialog on screen; then waits until it is gone (another may follow).
    void answer(const Dialog& dialog, const std::vector<std::string>& keys, const std::string& typed = "") {
        for (const auto& key : keys) {
            display_.press(key);
            iterate_for(100ms);
        }
        if (!typed.empty()) {
            display_.type(typed);
            display_.press("Return");
        }
        EXPECT_TRUE(iterate_until(
            [&] {
                const auto on_screen = dialogs();
                return std::none_of(on_screen.begin(), on_screen.end(),
                                    [&](const auto& shown) { return shown.first == dialog.id; });
            },
            10s))
            << "the dialog stayed";
    }

    // No dialog comes up for a while.
    void expect_no_dialog(const char* what) {
        iterate_for(1s);
        EXPECT_EQ(dialogs().size(), 0u) << what;
    }

    void click_clinic() { display_.click(window_, 300, 300); }
    bool clinic_clicked(std::chrono::milliseconds wait) {
        const std::string clicks = "__reports.filter(function (r) { return r.kind === 'clicked' && r.page === '" +
                                   clinic() + "'; }).length";
        const auto before = evaluate(view(), clicks).get<std::size_t>();
        click_clinic();
        return wait_for(view(), clicks + " > " + std::to_string(before), wait);
    }

    void reload_start_page() {
        mark_page();
        webkit_web_view_reload(view());
        ASSERT_TRUE(wait_reloaded());
    }

    // Marks the document shown, to tell when another has taken its place.
    void mark_page() { evaluate(view(), "window.__before_reload = true"); }
    // Waits for another start page than the one marked, with its frames loaded.
    bool wait_reloaded() {
        if (!wait_for(view(), "window.__before_reload === undefined")) return false;
        for (const auto& origin : {clinic(), third_party()})
            if (!frame_loaded(view(), origin)) return false;
        seen_.clear();
        return true;
    }

private:
    std::string start_query() const {
        return "?clinicUrl=" + escaped(server_.origin_a() + "/dialogs.html?inner=" +
                                       escaped(server_.other_host() + "/dialogs.html"));
    }

    FixtureServer server_;
    StderrCapture log_;
    InProcessApp app_{start_query()};
    X11Display display_;
    X11WindowId window_ = 0;
    std::map<std::string, std::size_t> seen_;
};

TEST(ScriptDialogs, AnAlertLoopInAThirdPartyFrameStopsWhenTheUserSaysSoUntilTheStartPageLoadsAgain) {
    DialogsPage page;
    page.open();
    page.run("alerts", true);

    auto first = page.dialog();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->title, app_name);
    EXPECT_TRUE(shows_text(first->widget, "alert 1 of 200"));
    EXPECT_EQ(stop_box_of(first->widget), nullptr) << "the first dialog offers no box";
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(first->widget)));
    page.answer(*first, {"Escape"});

    auto second = page.dialog();
    ASSERT_TRUE(second);
    EXPECT_TRUE(shows_text(second->widget, "alert 2 of 200"));
    GtkToggleButton* box = stop_box_of(second->widget);
    ASSERT_NE(box, nullptr) << "the second dialog offers the box";
    page.display().press("alt+d");
    ASSERT_TRUE(iterate_until([&] { return gtk_toggle_button_get_active(box); }, 5s)) << "Alt+D did not tick the box";
    page.answer(*second, {"Escape"});

    // The other 198 are answered at once, and the clinic page takes the user's next click.
    EXPECT_TRUE(page.clinic_clicked(2s)) << "the clinic page did not get the click within 2 s";
    EXPECT_EQ(page.result("alerts", true), json("done"));
    EXPECT_EQ(page.dialogs().size(), 0u);

    // Every further dialog or print request of the page is answered as dismissed, at once.
    const struct {
        const char* run;
        bool third_party;
        json answer;
    } after[] = {
        {"alert", false, "closed"}, {"confirm", false, false}, {"prompt", true, nullptr}, {"print", false, "asked"},
        {"prints", true, "asked"},  {"confirm", true, false},
    };
    for (const auto& c : after) {
        SCOPED_TRACE(std::string(c.run) + (c.third_party ? " (third party)" : ""));
        page.run(c.run, c.third_party);
        EXPECT_EQ(page.result(c.run, c.third_party, 5s), c.answer);
        page.expect_no_dialog(c.run);
    }
    EXPECT_EQ(page.blocked_lines(), 1u);

    // The start page loads again: a new page, whose first dialog shows without the box.
    page.reload_start_page();
    page.run("confirm");
    auto fresh = page.dialog();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(stop_box_of(fresh->widget), nullptr);
    page.answer(*fresh, {"Return"});
    EXPECT_EQ(page.result("confirm"), json(true));
    EXPECT_EQ(page.blocked_lines(), 1u);
}

TEST(ScriptDialogs, ConfirmAndPromptGiveTheUsersAnswerAndNothingOnceTheBoxIsTicked) {
    DialogsPage page;
    page.open();
    // A 3 MiB message, shown up to its first 2 KiB, cut between characters of three bytes each.
    std::string cut;
    for (int i = 0; i < 2048 / 3; ++i) cut += "\ud55c";
    cut += "\u2026";
    struct Case {
        const char* run;
        bool third_party;
        std::vector<std::string> keys;
        std::string typed;  // then Return
        json answer;
        std::string shown = "";  // the message as the dialog shows it
    };
    const Case cases[] = {
        {"confirm", false, {"Return"}, "", true, "Delete the record?"},
        {"confirm", true, {"Escape"}, "", false},
        {"prompt", false, {}, "anna maria", "anna maria"},
        {"prompt", true, {"Return"}, "", "default"},
        {"prompt", false, {"Escape"}, "", nullptr},
        {"alert", true, {"Return"}, "", "closed", "<b>Not bold</b> & <i>plain</i>"},
        {"long", false, {"Escape"}, "", "closed", cut},
        // Ticked and accepted: this answer still counts; none after it.
        {"confirm", false, {"alt+d", "alt+o"}, "", true},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.run) + (c.third_party ? " (third party)" : ""));
        page.run(c.run, c.third_party);
        auto dialog = page.dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, app_name);
        EXPECT_EQ(stop_box_of(dialog->widget) != nullptr, !first);
        if (!c.shown.empty()) {
            EXPECT_TRUE(shows_text(dialog->widget, c.shown));
        }
        first = false;
        page.answer(*dialog, c.keys, c.typed);
        EXPECT_EQ(page.result(c.run, c.third_party), c.answer);
    }
    EXPECT_EQ(page.blocked_lines(), 1u);
    for (const auto& [run, third_party, answer] : {std::tuple{"confirm", false, json(false)},
                                                    std::tuple{"prompt", true, json(nullptr)},
                                                    std::tuple{"prompt", false, json(nullptr)}}) {
        SCOPED_TRACE(run);
        page.run(run, third_party);
        EXPECT_EQ(page.result(run, third_party, 5s), answer);
        page.expect_no_dialog(run);
    }
}

TEST(ScriptDialogs, PrintShowsThePrintDialogOnceAndNothingOnceTheBoxIsTicked) {
    std::error_code error;
    DialogsPage page;
    page.open();
    // Five at once: one on screen, one waiting, three answered at once (not printed).
    page.run("prints");
    EXPECT_EQ(page.result("prints"), json("asked")) << "print() returns while its dialog is up";
    auto first = page.dialog();
    ASSERT_TRUE(first);
    ASSERT_TRUE(GTK_IS_PRINT_UNIX_DIALOG(first->widget));
    EXPECT_EQ(stop_box_of(first->widget), nullptr);
    // The user picks "Print to File" (Xvfb has no default printer) and prints with Return.
    TempDir folder("quorel-print");
    const auto printed = folder.path() / "page.pdf";
    auto* print_dialog = GTK_PRINT_UNIX_DIALOG(first->widget);
    auto settings = glib::Ref<GtkPrintSettings>::adopt(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), "Print to File");
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, ("file://" + printed.string()).c_str());
    gtk_print_unix_dialog_set_settings(print_dialog, settings.get());
    ASSERT_TRUE(iterate_until([&] {
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print_dialog);
        return printer && std::string(gtk_printer_get_name(printer)) == "Print to File";
    }));
    page.answer(*first, {"Return"});
    EXPECT_TRUE(iterate_until([&] {
        const auto size = std::filesystem::file_size(printed, error);
        return !error && size > 0;
    })) << "nothing printed";

    auto second = page.dialog();
    ASSERT_TRUE(second);
    EXPECT_TRUE(GTK_IS_PRINT_UNIX_DIALOG(second->widget));
    GtkToggleButton* box = stop_box_of(second->widget);
    ASSERT_NE(box, nullptr);
    page.display().press("alt+d");
    ASSERT_TRUE(iterate_until([&] { return gtk_toggle_button_get_active(box); }, 5s)) << "Alt+D did not tick the box";
    page.answer(*second, {"Escape"});
    page.expect_no_dialog("the three past the bound");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "printed once";
    EXPECT_EQ(page.blocked_lines(), 1u);

    for (bool third_party : {false, true}) {
        page.run("print", third_party);
        EXPECT_EQ(page.result("print", third_party, 5s), json("asked"));
        page.expect_no_dialog(third_party ? "third party" : "clinic");
    }
}

TEST(ScriptDialogs, TheDialogsOfAPageWhoseWebProcessEndedGoWithIt) {
    DialogsPage page;
    page.open();
    page.run("confirm");
    auto first = page.dialog();
    ASSERT_TRUE(first);
    page.answer(*first, {"Escape"});
    ASSERT_EQ(page.result("confirm"), json(false));
    // The second on screen, with the box.
    page.run("confirm", true);
    auto second = page.dialog();
    ASSERT_TRUE(second);
    ASSERT_NE(stop_box_of(second->widget), nullptr);

    webkit_web_view_terminate_web_process(page.view());
    EXPECT_TRUE(iterate_until([&] { return page.dialogs().empty(); }, 20s)) << "the dead page's dialog stayed";
    ASSERT_TRUE(page.wait_reloaded());
    page.expect_no_dialog("after the dead page");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(page.view())));

    // The page that came back starts afresh: its first dialog offers no box.
    page.run("prompt");
    auto fresh = page.dialog();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(stop_box_of(fresh->widget), nullptr);
    page.answer(*fresh, {}, "back");
    EXPECT_EQ(page.result("prompt"), json("back"));
}

// The real binary, its start page calling alert() (through a preloaded library): with the dialog
// on screen, a close request hides the window and its dialog, Open / Show brings both back, and
// Quit ends the app with exit code 0.
TEST(ScriptDialogs, TrayCloseToHideAndQuitKeepWorkingWhileADialogIsOnScreen) {
    StatusNotifierWatcher watcher;
    X11Display display;
    AppProcess app(app_path, {}, {std::string("LD_PRELOAD=") + QUOREL_DIALOG_OPENER});
    const auto item = watcher.wait_for_item(60s);
    ASSERT_TRUE(item) << "the tray item never registered";
    const auto window = display.wait_for_window(app_name, true, 60s);
    ASSERT_TRUE(window);
    const auto dialogs = [&] { return display.transients_of(*window); };
    const auto wait_dialogs = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (dialogs().size() != count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(wait_dialogs(1)) << "the start page's alert did not show";
    EXPECT_EQ(dialogs()[0].second, app_name);

    const auto click = [&](const std::string& label) {
        auto menu = watcher.read_menu(*item);
        ASSERT_TRUE(menu) << menu.error();
        for (const auto& entry : *menu)
            if (entry.label == label) {
                (void)watcher.click(*item, entry.id);  // Quit may end the app before it answers
                return;
            }
        FAIL() << "no menu entry " << label;
    };

    display.request_close(*window);
    EXPECT_TRUE(display.wait_for_window(app_name, false, 10s)) << "the close request did not hide the window";
    EXPECT_TRUE(wait_dialogs(0)) << "the dialog stayed without its window";
    EXPECT_TRUE(app.running());

    click("Open / Show");
    EXPECT_TRUE(display.wait_for_window(app_name, true, 10s)) << "Open / Show did not show the window";
    EXPECT_TRUE(wait_dialogs(1)) << "the dialog did not come back with its window";

    click("Quit");
    const auto status = app.wait_for_exit(20s);
    ASSERT_TRUE(status) << "still running after Quit";
    EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
}

}  // namespace
}  // namespace quorel::test
