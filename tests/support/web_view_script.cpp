/*
 * Pumps the default GLib main context until a condition holds or a deadline passes, and builds
 * script evaluation on that loop. Each evaluation starts WebKit's asynchronous call, gives the
 * callback a heap-allocated shared_ptr to a Pending record, and spins the loop until that record
 * is marked done. take_value turns the JSC result into JSON text or an error message, and parsed
 * turns an outcome into nlohmann::json, adding a gtest failure on error or time-out. wait_for and
 * load_and_wait poll and load pages on the same loop, so all of it runs on the thread that
 * iterates the default context.
 */
#include "support/web_view_script.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quorel::test {

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is checked only after done() fails, so a condition that already holds
        // returns true even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wakes at least every 10 ms, so conditions set by other threads are seen.
        guint wake = g_timeout_add(10, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        // Blocks until some source is ready; the 10 ms timer makes sure it returns even when
        // nothing else happens.
        g_main_context_iteration(nullptr, TRUE);
        // The timer removes itself when it fires; if another source woke the loop first, it is
        // still there and is destroyed so timers do not pile up.
        GSource* source = g_main_context_find_source_by_id(nullptr, wake);
        if (source) g_source_destroy(source);
    }
    return true;
}

void iterate_for(std::chrono::milliseconds duration) {
    // The condition never holds, so this always runs the full duration and drops the false result.
    iterate_until([] { return false; }, duration);
}

namespace {

struct Pending {
    bool done = false;
    // Stays the result only if the callback has not run yet.
    std::expected<std::string, std::string> result = std::unexpected(std::string("not finished"));
};

// The callback may come after a time-out: it owns a share of the result.
using Shared = std::shared_ptr<Pending>;

// Takes ownership of both value and error and frees them. Undefined is written as the text
// "undefined", which is also kept if no JSON text comes back.
void take_value(JSCValue* value, GError* error, Pending& pending) {
    if (!value) {
        pending.result = std::unexpected(std::string(error ? error->message : "no value"));
        g_clear_error(&error);
    } else {
        std::string json = "undefined";
        if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) json = text;
            g_free(text);
        }
        g_object_unref(value);
        pending.result = std::move(json);
    }
    pending.done = true;
}

ScriptOutcome finish(const Shared& pending, std::chrono::milliseconds timeout) {
    // On time-out this returns nullopt while the callback still holds its own share, so Pending
    // outlives this frame.
    if (!iterate_until([&] { return pending->done; }, timeout)) return std::nullopt;
    return pending->result;
}

nlohmann::json parsed(const ScriptOutcome& outcome, const std::string& script) {
    if (!outcome) {
        ADD_FAILURE() << "script did not finish: " << script;
        return nullptr;
    }
    if (!*outcome) {
        ADD_FAILURE() << "script failed: " << outcome->error() << "\n" << script;
        return nullptr;
    }
    // "undefined" becomes a null json; any other text is parsed, and nlohmann throws on invalid
    // JSON.
    return **outcome == "undefined" ? nlohmann::json() : nlohmann::json::parse(**outcome);
}

}  // namespace

ScriptOutcome evaluate_script(WebKitWebView* view, std::string_view script, std::chrono::milliseconds timeout,
                              std::string_view world) {
    auto pending = std::make_shared<Pending>();
    // Copies give null-terminated strings; an empty world passes nullptr, meaning the page's own
    // world.
    const std::string source(script), world_name(world);
    webkit_web_view_evaluate_javascript(
        view, source.c_str(), -1, world.empty() ? nullptr : world_name.c_str(), nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            // Reclaims the Shared allocated with new, releasing the callback's share once the
            // result is stored.
            std::unique_ptr<Shared> owned(static_cast<Shared*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            take_value(value, error, **owned);
        },
        new Shared(pending));
    return finish(pending, timeout);
}

ScriptOutcome call_async_script(WebKitWebView* view, std::string_view body, std::chrono::milliseconds timeout,
                                std::string_view world) {
    auto pending = std::make_shared<Pending>();
    const std::string source(body), world_name(world);
    // The nullptr after the length means the function body gets no arguments.
    webkit_web_view_call_async_javascript_function(
        view, source.c_str(), -1, nullptr, world.empty() ? nullptr : world_name.c_str(), nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shared> owned(static_cast<Shared*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
            take_value(value, error, **owned);
        },
        new Shared(pending));
    return finish(pending, timeout);
}

nlohmann::json evaluate(WebKitWebView* view, const std::string& script) {
    return parsed(evaluate_script(view, script), script);
}

nlohmann::json call_async(WebKitWebView* view, const std::string& body, std::chrono::milliseconds timeout) {
    return parsed(call_async_script(view, body, timeout), body);
}

bool wait_for(WebKitWebView* view, const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The double negation forces a boolean, so the JSON result compares with true; for example
    // "document.title" with title "Home" yields true.
    const std::string script = "!!(" + expression + ")";
    while (std::chrono::steady_clock::now() < deadline) {
        // A failing script adds a gtest failure on every attempt and yields null, which is not
        // true, so polling goes on.
        if (evaluate(view, script) == true) return true;
        // Runs the loop between polls so the page can make progress.
        iterate_for(10ms);
    }
    return false;
}

bool load_and_wait(WebKitWebView* view, const std::string& uri) {
    // Lives on this stack frame; the handler is disconnected before return, so the pointer never
    // outlives it.
    bool finished = false;
    const gulong id = g_signal_connect(view, "load-changed",
                                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                                       }),
                                       &finished);
    webkit_web_view_load_uri(view, uri.c_str());
    // Uses iterate_until's default 20 s timeout.
    const bool ok = iterate_until([&] { return finished; });
    g_signal_handler_disconnect(view, id);
    return ok;
}

}  // namespace quorel::test
