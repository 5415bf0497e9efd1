/*
 * Shows a web view's script dialogs and print requests one at a time, modal over its window, and
 * hands each answer back to WebKit. Every request goes through ask, where page_ decides whether to
 * show it, show it with a stop check box, queue it in waiting_, or dismiss it. The request on
 * screen lives in on_screen_ together with its widget, its optional entry and stop box, and its
 * response connection. respond answers it, tells page_ whether the stop box was ticked, then
 * show_next drains waiting_ in order; page_started and the destructor answer everything still
 * pending as dismissed. Accepted print operations stay referenced in printing_ until WebKit
 * reports them finished.
 */
#include "shell/gtk/script_dialogs.hpp"

#include "base/log.hpp"
#include "base/page_bounds.hpp"
#include "base/utf8.hpp"

#include <gtk/gtkunixprint.h>

#include <string_view>
#include <utility>

namespace quorel::shell::gtk {

namespace {

constexpr const char* stop_label = "_Don't let this page open more dialogs";

// A page's text as shown: plain text, cut at a character boundary past the bound.
std::string shown_text(const char* text) {
    const std::string_view all = text ? text : "";
    // Text within the bound is only made valid UTF-8; it is not cut.
    if (all.size() <= bounds::max_script_dialog_text_bytes) return utf8::lossy(all);
    std::size_t end = bounds::max_script_dialog_text_bytes;
    while (end > 0 && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80) --end;
    return utf8::lossy(all.substr(0, end)) + "\u2026";
}

// Sets a script dialog's answer as the user gave it (accepted: OK, Return) or as dismissed
// (Escape, Cancel, or not shown): an alert just closes, confirm and before-unload say whether it
// was accepted, a prompt gives its text or null.
void set_answer(WebKitScriptDialog* dialog, bool accepted, const char* text = nullptr) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            if (accepted && text) webkit_script_dialog_prompt_set_text(dialog, text);
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
    }
}

// A request not shown, or closed without an answer: a script dialog is closed as dismissed, a
// print request is dropped, not printed.
template <class Request>
void dismiss(Request& request) {
    // Alternative 0 is the script dialog: it is answered as dismissed, then reset drops the
    // reference taken when it arrived.
    if (auto* script = std::get_if<0>(&request)) {
        set_answer(script->get(), false);
        script->reset();
    }
}

// Modal and transient for the app's window, but in a window group of its own: in the window's
// group its grab would swallow the window's close request, and close-to-hide must keep working.
void make_modal_for(GtkWindow* dialog, GtkWindow* parent) {
    gtk_window_set_transient_for(dialog, parent);
    gtk_window_set_modal(dialog, TRUE);
    auto group = glib::Ref<GtkWindowGroup>::adopt(gtk_window_group_new());
    gtk_window_group_add_window(group.get(), dialog);
}

GtkWidget* new_stop_box() {
    GtkWidget* box = gtk_check_button_new_with_mnemonic(stop_label);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    return box;
}

}  // namespace

ScriptDialogs::ScriptDialogs(std::string title, GtkWindow* parent, WebKitWebView* view)
    : title_(std::move(title)), parent_(parent), view_(view) {}

// Destruction answers every held request as dismissed, so none is left waiting on this object.
ScriptDialogs::~ScriptDialogs() { answer_all_as_dismissed(); }

// The added reference keeps the dialog alive beyond the signal handler until it is answered and
// reset.
void ScriptDialogs::script_dialog(WebKitScriptDialog* dialog) { ask(ScriptDialog(webkit_script_dialog_ref(dialog))); }

void ScriptDialogs::print(WebKitPrintOperation* operation) { ask(glib::Ref<WebKitPrintOperation>::add(operation)); }

void ScriptDialogs::ask(Request request) {
    // page_ decides each new request; only the two show verdicts put it up at once.
    switch (page_.ask()) {
        case PageDialogs::Verdict::show: put_on_screen(std::move(request), false); break;
        case PageDialogs::Verdict::show_with_stop: put_on_screen(std::move(request), true); break;
        case PageDialogs::Verdict::wait: waiting_.push_back(std::move(request)); break;
        case PageDialogs::Verdict::dismiss: dismiss(request); break;
    }
}

void ScriptDialogs::page_started() {
    answer_all_as_dismissed();
    page_.page_started();
}

void ScriptDialogs::answer_all_as_dismissed() {
    // Taken out first: an answer may bring the next request before this returns.
    auto on_screen = std::exchange(on_screen_, std::nullopt);
    auto waiting = std::exchange(waiting_, {});
    if (on_screen) {
        // Disconnected before the dialog is destroyed, so no later response from this dialog
        // reaches respond.
        on_screen->response.disconnect();
        gtk_widget_destroy(on_screen->dialog.get());
        dismiss(on_screen->request);
    }
    for (auto& request : waiting) dismiss(request);
    // The view is made sensitive again even when nothing was on screen.
    gtk_widget_set_sensitive(GTK_WIDGET(view_), TRUE);
}

GtkWidget* ScriptDialogs::new_dialog_for(ScriptDialog& request, OnScreen& on_screen) {
    WebKitScriptDialog* script = request.get();
    const auto type = webkit_script_dialog_get_dialog_type(script);
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title_.c_str());
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);
    gtk_box_set_spacing(GTK_BOX(content), 12);
    // The page's text as text: no markup, no mnemonics.
    GtkWidget* message = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(message), shown_text(webkit_script_dialog_get_message(script)).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
    // Wraps at word or character boundaries, up to about 60 characters wide, so a single long word
    // cannot widen the dialog.
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    // A long text scrolls, so the buttons stay on screen.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 400);
    gtk_container_add(GTK_CONTAINER(scroller), message);
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        on_screen.entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(on_screen.entry),
                           shown_text(webkit_script_dialog_prompt_get_default_text(script)).c_str());
        gtk_entry_set_activates_default(GTK_ENTRY(on_screen.entry), TRUE);
        gtk_box_pack_start(GTK_BOX(content), on_screen.entry, FALSE, FALSE, 0);
    }
    // When it is offered, the stop box goes below the message and any entry.
    if (on_screen.stop_box) gtk_box_pack_start(GTK_BOX(content), on_screen.stop_box, FALSE, FALSE, 0);

    // Stay maps to CANCEL and Leave to OK, so set_answer confirms leaving the page only on Leave.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Leave Page", GTK_RESPONSE_OK);
    } else {
        // An alert gets OK alone; confirm and prompt also get Cancel.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    }
    // Return accepts: the default button, or a prompt's entry, which activates it.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_show_all(content);
    // Focus goes to a prompt's entry, otherwise to OK, so typing or Return answers at once.
    gtk_widget_grab_focus(on_screen.entry ? on_screen.entry
                                          : gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
    return dialog;
}

void ScriptDialogs::put_on_screen(Request request, bool offer_stop) {
    // The request moves into on_screen_ first, and the stop box is made before the dialog so
    // new_dialog_for can pack it.
    OnScreen& on_screen = on_screen_.emplace(std::move(request));
    if (offer_stop) on_screen.stop_box = new_stop_box();
    GtkWidget* dialog = nullptr;
    if (auto* script = std::get_if<ScriptDialog>(&on_screen.request)) {
        dialog = new_dialog_for(*script, on_screen);
    } else {
        auto& operation = std::get<glib::Ref<WebKitPrintOperation>>(on_screen.request);
        // No title and no parent here; make_modal_for below sets the parent for both kinds of
        // dialog.
        dialog = gtk_print_unix_dialog_new(nullptr, nullptr);
        auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        // These capabilities are declared as handled by the application, so the dialog offers
        // their controls.
        gtk_print_unix_dialog_set_manual_capabilities(
            print_dialog, static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_NUMBER_UP |
                                                            GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                                            GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                                            GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                                            GTK_PRINT_CAPABILITY_SCALE));
        gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
        // The operation's current print settings and page setup, when it has them, preset the
        // dialog.
        if (auto* settings = webkit_print_operation_get_print_settings(operation.get()))
            gtk_print_unix_dialog_set_settings(print_dialog, settings);
        if (auto* setup = webkit_print_operation_get_page_setup(operation.get()))
            gtk_print_unix_dialog_set_page_setup(print_dialog, setup);
        if (on_screen.stop_box) {
            GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
            gtk_box_pack_end(GTK_BOX(content), on_screen.stop_box, FALSE, FALSE, 6);
            gtk_widget_show(on_screen.stop_box);
        }
    }
    // Ref::add takes a reference of its own, so the widget stays valid in respond until it is
    // destroyed there.
    on_screen.dialog = glib::Ref<GtkWidget>::add(dialog);
    make_modal_for(GTK_WINDOW(dialog), parent_);
    // The response signal is routed to respond with this as data. The connection is stored so it
    // can be cut before the dialog goes.
    on_screen.response = glib::connect(
        dialog, "response",
        +[](GtkDialog*, gint response, gpointer self) { static_cast<ScriptDialogs*>(self)->respond(response); }, this);
    // The page takes no input while its dialog is up (the dialog's grab does not cover the window).
    gtk_widget_set_sensitive(GTK_WIDGET(view_), FALSE);
    // While the window is hidden (close-to-hide), the dialog waits unshown; follow_window presents
    // it when the window is visible again.
    if (gtk_widget_get_visible(GTK_WIDGET(parent_))) present(dialog);
}

void ScriptDialogs::present(GtkWidget* dialog) {
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

// Shows the current dialog only while the parent window is visible; hiding it does not answer it.
void ScriptDialogs::follow_window() {
    if (!on_screen_) return;
    GtkWidget* dialog = on_screen_->dialog.get();
    if (gtk_widget_get_visible(GTK_WIDGET(parent_))) present(dialog);
    else gtk_widget_hide(dialog);
}

void ScriptDialogs::respond(int response) {
    if (!on_screen_) return;
    // Taken out first: an answer may bring the next request before this returns.
    OnScreen closed = std::move(*on_screen_);
    on_screen_.reset();
    closed.response.disconnect();
    // Only OK accepts. Cancel, Escape and closing the dialog give other response ids and count as
    // dismissal.
    const bool accepted = response == GTK_RESPONSE_OK;
    const bool stop = closed.stop_box && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(closed.stop_box));
    // page_.closed learns whether the box was ticked; when it returns true, the blocking is
    // logged.
    if (page_.closed(stop)) log::line("page dialogs blocked by the user until the start page loads again");
    if (auto* script = std::get_if<ScriptDialog>(&closed.request)) {
        set_answer(script->get(), accepted, closed.entry ? gtk_entry_get_text(GTK_ENTRY(closed.entry)) : nullptr);
        script->reset();
    } else if (accepted) {
        // Printing reads its settings from the dialog, so it must come before the dialog is
        // destroyed.
        start_printing(std::get<glib::Ref<WebKitPrintOperation>>(closed.request).get(), closed.dialog.get());
    }
    gtk_widget_destroy(closed.dialog.get());
    // Called last, after on_screen_ was emptied, so it can put the next waiting request up.
    show_next();
}

void ScriptDialogs::show_next() {
    // Loops because a dismissed request leaves nothing on screen; it stops as soon as one is
    // shown. The verdict is asked before the request is taken off the queue.
    while (!on_screen_ && !waiting_.empty()) {
        const auto verdict = page_.next();
        Request request = std::move(waiting_.front());
        waiting_.pop_front();
        if (verdict == PageDialogs::Verdict::dismiss) dismiss(request);
        else put_on_screen(std::move(request), verdict == PageDialogs::Verdict::show_with_stop);
    }
    // The view gets input back only when no dialog is up; for example, two waiting requests both
    // dismissed leave it sensitive again.
    if (!on_screen_) gtk_widget_set_sensitive(GTK_WIDGET(view_), TRUE);
}

void ScriptDialogs::start_printing(WebKitPrintOperation* operation, GtkWidget* print_dialog) {
    auto* dialog = GTK_PRINT_UNIX_DIALOG(print_dialog);
    // The dialog hands back a new settings object, hence adopt rather than add.
    auto settings = glib::Ref<GtkPrintSettings>::adopt(gtk_print_unix_dialog_get_settings(dialog));
    webkit_print_operation_set_print_settings(operation, settings.get());
    webkit_print_operation_set_page_setup(operation, gtk_print_unix_dialog_get_page_setup(dialog));
    // WebKit prints on after this returns; the operation must live until it has finished.
    auto& job = printing_.emplace_back();
    // This job's own reference keeps the operation alive once closed, which held the other
    // reference, is dropped in respond.
    job.operation = glib::Ref<WebKitPrintOperation>::add(operation);
    job.finished = glib::connect(
        operation, "finished",
        +[](WebKitPrintOperation* done, gpointer self) {
            // Removing the matching job drops its reference and its finished connection together.
            static_cast<ScriptDialogs*>(self)->printing_.remove_if(
                [done](const Printing& printing) { return printing.operation.get() == done; });
        },
        this);
    // Prints with the chosen settings and page setup without showing another dialog.
    webkit_print_operation_print(operation);
}

}  // namespace quorel::shell::gtk
