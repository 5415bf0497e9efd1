#pragma once
// The script dialogs (alert, confirm, prompt, before-unload) and print requests of a window's
// page, shown as the app's own modal GTK dialogs under PageDialogs' rules. Nothing here runs a
// nested main loop: a dialog is answered from its "response" handler, so the tray, Quit and
// close-to-hide keep working while one is on screen.
#include "glib/glib_ptr.hpp"
#include "shell/page_dialogs.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorel::shell::gtk {

class ScriptDialogs {
public:
    // `title` is the app's name; the dialogs are transient for `parent`, which holds `view`.
    ScriptDialogs(std::string title, GtkWindow* parent, WebKitWebView* view);
    // What is on screen or waiting is answered as dismissed.
    ~ScriptDialogs();
    ScriptDialogs(const ScriptDialogs&) = delete;
    ScriptDialogs& operator=(const ScriptDialogs&) = delete;

    // Handlers of the view's "script-dialog" and "print"; each request is answered here, at once
    // or later, never by WebKit's own dialogs.
    void script_dialog(WebKitScriptDialog* dialog);
    void print(WebKitPrintOperation* operation);
    // The start page loaded again: what is on screen or waiting is answered as dismissed, and
    // the new page may show dialogs again.
    void page_started();
    // The window was shown or hidden: the dialog on screen goes with it.
    void follow_window();

private:
    // Our reference to a dialog the page waits on. WebKit closes a dialog, giving the page the
    // answer set on it, when its last reference goes: releasing ours answers it. (Closing it
    // while WebKit still emits "script-dialog" would pull it from under WebKit.)
    using ScriptDialog = glib::Owned<WebKitScriptDialog, webkit_script_dialog_unref>;
    using Request = std::variant<ScriptDialog, glib::Ref<WebKitPrintOperation>>;
    struct OnScreen {
        explicit OnScreen(Request shown) : request(std::move(shown)), entry(nullptr), stop_box(nullptr) {}
        Request request;
        glib::Ref<GtkWidget> dialog;
        GtkWidget* entry;     // a prompt's, owned by the dialog
        GtkWidget* stop_box;  // owned by the dialog, when offered
        glib::SignalConnection response;
    };
    // A print job under way, kept until WebKit says it has finished.
    struct Printing {
        glib::Ref<WebKitPrintOperation> operation;
        glib::SignalConnection finished;
    };

    void ask(Request request);
    void put_on_screen(Request request, bool offer_stop);
    void respond(int response);
    void show_next();
    void answer_all_as_dismissed();
    void start_printing(WebKitPrintOperation* operation, GtkWidget* print_dialog);
    GtkWidget* new_dialog_for(ScriptDialog& request, OnScreen& on_screen);
    void present(GtkWidget* dialog);

    std::string title_;
    GtkWindow* parent_;
    WebKitWebView* view_;
    PageDialogs page_;
    std::optional<OnScreen> on_screen_;
    std::deque<Request> waiting_;
    std::list<Printing> printing_;
};

}  // namespace quorel::shell::gtk
