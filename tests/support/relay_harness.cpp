/*
 * Implements the start-page relay helpers: three fixture HTTP servers sharing one directory, small
 * script builders that drive the framed fixture page and read its reports back, a bare web view
 * serving the embedded start page on the quorel scheme, the real app built through ShellHarness,
 * and a capture of standard error. The report collector is added to both kinds of view at document
 * start, so window.__reports, __origins and __console exist before the start page's own scripts
 * run. drive, reply_to and frame_loaded then only evaluate script text against those arrays
 * through evaluate and wait_for. StderrCapture points descriptor 2 at a temporary file and keeps a
 * second descriptor to read it back piece by piece.
 */
#include "support/relay_harness.hpp"

#include "context/embedded.hpp"
#include "support/paths.hpp"
#include "app/setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace quorel::test {

// All three serve the same fixture directory; a_ and b_ differ only by port, so they are two
// origins on one host, while other_ listens on 127.0.0.2.
FixtureServer::FixtureServer()
    : a_(fixtures_dir / "start_page"), b_(fixtures_dir / "start_page"), other_(fixtures_dir / "start_page", "127.0.0.2") {}

void FixtureServer::add_page(const std::string& path, const std::string& body, const std::string& content_type,
                             const std::string& headers) {
    // Each page is added to every server, so a test can frame it from any of the three origins.
    for (HttpServer* server : {&a_, &b_, &other_}) server->add_page(path, body, content_type, headers);
}

// No reserved characters are allowed and UTF-8 is not kept, so everything except unreserved ASCII
// is percent-encoded: "a b&c" becomes "a%20b%26c".
std::string escaped(const std::string& text) {
    gchar* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result(out);
    g_free(out);
    return result;
}

// Asks the framed fixture page to post `message` to the start page.
void drive(WebKitWebView* view, const nlohmann::json& message) {
    // The message's JSON dump is also a valid JavaScript literal, so it is pasted into the script
    // as is; the target origin '*' lets it reach the frame whatever origin the fixture page has.
    evaluate(view, "document.getElementById('quorel-app-frame').contentWindow.postMessage({drive: " + message.dump() +
                       "}, '*')");
}

std::string reply_filter(const nlohmann::json& id) {
    // Ids are compared as JSON text, so 7 is matched by '7' and "7" by '"7"', and the two never
    // match each other.
    return "__reports.filter(function (r) { return r.kind === 'reply' && r.data && JSON.stringify(r.data.id) === '" +
           id.dump() + "'; })";
}

// The one report of the framed page for the reply to request `id`.
nlohmann::json reply_to(WebKitWebView* view, const nlohmann::json& id) {
    // EXPECT rather than ASSERT: a missing reply fails the test but lets it go on, and the
    // function then returns a null JSON value.
    EXPECT_TRUE(wait_for(view, reply_filter(id) + ".length > 0")) << "no reply to " << id;
    const nlohmann::json replies = evaluate(view, reply_filter(id));
    // A second reply to the same id fails the test as well; the first one is still returned.
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? nlohmann::json() : replies[0];
}

nlohmann::json invoke_request(const nlohmann::json& id, const std::string& cmd, const nlohmann::json& payload) {
    nlohmann::json message = {{"v", 1}, {"t", "invoke"}, {"id", id}, {"cmd", cmd}};
    // The payload key is left out entirely when null, so invoke_request(1, "ping") dumps as
    // {"cmd":"ping","id":1,"t":"invoke","v":1}, keys sorted by nlohmann's default object.
    if (!payload.is_null()) message["payload"] = payload;
    return message;
}

bool frame_loaded(WebKitWebView* view, const std::string& origin) {
    // The origin is pasted between single quotes and compared with the report's page field as
    // exact text.
    return wait_for(view, "__reports.some(function (r) { return r.kind === 'loaded' && r.page === '" + origin + "'; })");
}

// Every message event records its origin, but only messages whose data carries a report field add
// to __reports. The wrapped console methods still call the originals, after storing the level
// followed by each argument converted with String().
const char* const report_collector_script = R"JS(
(function () {
  window.__reports = [];
  window.__console = [];
  window.__origins = [];
  window.addEventListener("message", function (event) {
    window.__origins.push(event.origin);
    if (event.data && event.data.report) window.__reports.push(event.data.report);
  });
  ["info", "warn"].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var parts = [level];
      for (var i = 0; i < arguments.length; i++) parts.push(String(arguments[i]));
      window.__console.push(parts);
      return original.apply(console, arguments);
    };
  });
})();
)JS";

// A command without behaviour resolves to null. The checks run in order pending, reject, resolve:
// a pending call parks its resolve and reject functions in fake.pending for the test to settle
// later; reject "Error" becomes new Error("boom"), any other reject value is rejected as it is.
// emit rejects with emitReject once the test sets it.
const char* const fake_bridge_script = R"JS(
(function () {
  var fake = { calls: [], emits: [], behaviour: {}, pending: [], emitReject: undefined };
  window.__fake = fake;
  window.__SHELL__ = {
    core: {
      invoke: function (cmd, args) {
        fake.calls.push({ cmd: cmd, args: args });
        var b = fake.behaviour[cmd] || { resolve: null };
        if (b.pending) return new Promise(function (resolve, reject) { fake.pending.push({ resolve: resolve, reject: reject }); });
        if ("reject" in b) return Promise.reject(b.reject === "Error" ? new Error("boom") : b.reject);
        return Promise.resolve(b.resolve);
      }
    },
    event: {
      emit: function (name, value) {
        fake.emits.push({ name: name, value: value });
        return fake.emitReject === undefined ? Promise.resolve() : Promise.reject(fake.emitReject);
      }
    }
  };
})();
)JS";

namespace {

void add_user_script(WebKitUserContentManager* manager, const char* source) {
    // Injected into the top frame only and at document start, so the script runs before any of the
    // page's own scripts.
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager keeps its own reference to the script, so the one from webkit_user_script_new is
    // dropped here.
    webkit_user_script_unref(script);
}

// Owned by the scheme registration in BareStartPage and deleted by its destroy callback, so it
// lives as long as the web context.
struct BarePageSource {
    context::AssetProvider provider{context::embedded_assets()};
    std::string policy = context::development_security_policy();
};

void serve_bare_page(WebKitURISchemeRequest* request, gpointer data) {
    // The request's path is looked up among the embedded assets with the development policy; a
    // path with no asset is finished with a G_IO_ERROR_NOT_FOUND error instead of a response.
    const auto& source = *static_cast<BarePageSource*>(data);
    auto served = context::serve_asset(source.provider, source.policy, webkit_uri_scheme_request_get_path(request),
                                       "dGVzdC1ub25jZQ==");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gssize>(served->body.size());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(served->body.data(), served->body.size()), size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The Content-Security-Policy header is sent only when the asset comes with one; the headers
    // object is set on the response either way.
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Both were handed to the request, which holds them for as long as it needs, so this
    // function's own references are released.
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

BareStartPage::BareStartPage(bool with_fake_bridge) {
    // An ephemeral context keeps cookies and storage out of the disk, and the quorel scheme is
    // registered on it before any view exists so the first load already goes through
    // serve_bare_page.
    gtk_init(nullptr, nullptr);
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "quorel", serve_bare_page, new BarePageSource,
                                           [](gpointer data) { delete static_cast<BarePageSource*>(data); });
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    add_user_script(manager, report_collector_script);
    if (with_fake_bridge) add_user_script(manager, fake_bridge_script);
    // g_object_new is used so the view is made with both the web context and the user content
    // manager at once; the view then holds the manager, which is why the local reference is
    // dropped.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The view is placed in an 800x600 window and shown, so the page lays out as it would on
    // screen.
    gtk_widget_show_all(window_);
}

BareStartPage::~BareStartPage() {
    // Destroying the window also destroys the view it contains, before the web context that the
    // view uses is released.
    gtk_widget_destroy(window_);
    g_object_unref(context_);
}

bool BareStartPage::open(const std::string& query) {
    return load_and_wait(view_, "quorel://localhost/index.html" + query);
}

namespace {

HarnessOptions development_app(const std::string& page) {
    HarnessOptions options;
    // The lambda holds its own copy of `page`, since ShellHarness calls it after this function has
    // returned. Every window labelled "main" is pointed at the page, and the development policy
    // replaces the served one.
    options.adjust_context = [page](context::AppContext& context) {
        context.settings.security_policy = context.settings.dev_security_policy;
        for (auto& window : context.settings.windows)
            if (window.label == "main") window.url = page;
    };
    // setup_desktop_shell makes this the app's own setup, unlike the harness's default of none.
    options.setup_hook = setup_desktop_shell;
    return options;
}

}  // namespace

InProcessApp::InProcessApp(const std::string& query)
    : start_address_("quorel://localhost/index.html" + query), harness_(development_app("index.html" + query)) {
    // A failed launch is turned into an exception here, so a test never sees a half-launched app.
    if (!harness_.launch_error().empty()) throw std::runtime_error("launch failed: " + harness_.launch_error());
    view_ = harness_.web_view();
    if (!view_) throw std::runtime_error("no window main");
    // The start page's load has begun but cannot reach its document before the main loop runs.
    add_user_script(webkit_web_view_get_user_content_manager(view_), report_collector_script);
}

// ShellHarness counts every finished load of the main view, so this returns true once any load,
// not only the start page's, has finished.
bool InProcessApp::wait_loaded() { return harness_.wait_for_load(); }

StderrCapture::StderrCapture() {
    char name[] = "/tmp/quorel-stderr.XXXXXX";
    // mkstemp fills in the XXXXXX of `name` and creates the file, which is why `name` is a
    // writable array.
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    // A second descriptor has its own file offset: writes through descriptor 2 move only theirs,
    // so read_new resumes where it last stopped.
    reader_ = ::open(name, O_RDONLY | O_CLOEXEC);
    if (reader_ < 0) {
        close(fd);
        throw std::runtime_error("cannot read back " + path_);
    }
    saved_ = dup(STDERR_FILENO);
    // From here on every write to descriptor 2 lands in the file; `fd` is closed since descriptor
    // 2 now refers to the same file.
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    // Standard error is restored first, so the final write below reaches the real one and not the
    // file.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    read_new();
    close(reader_);
    unlink(path_.c_str());
    // Keep what was written visible in the test's output.
    (void)!write(STDERR_FILENO, text_.data(), text_.size());
}

void StderrCapture::read_new() const {
    char buffer[65536];
    // Reads until read returns 0 at the current end of the file, appending only bytes not read
    // before; a later call picks up what was written in between.
    for (ssize_t got; (got = ::read(reader_, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(got));
}

std::string StderrCapture::text() const {
    read_new();
    return text_;
}

std::size_t StderrCapture::count(const std::string& needle) const {
    read_new();
    // Each needle keeps its own progress, so counting a new needle starts from the beginning of
    // the text while other needles go on from where they stopped.
    Counted& counted = counted_[needle];
    const std::string_view all(text_);
    // A line still being written is looked at once it is whole.
    const std::size_t whole = all.rfind('\n') + 1;  // 0 when there is no whole line yet
    while (counted.scanned < whole) {
        const std::size_t end = all.find('\n', counted.scanned);
        // Only whole lines are scanned: with text "ab\ncd" and needle "b", whole is 3, "ab" counts
        // 1 and "cd" waits for its newline. A needle spanning two lines is never found, and an
        // empty needle counts every whole line.
        if (all.substr(counted.scanned, end - counted.scanned).find(needle) != std::string_view::npos) ++counted.lines;
        counted.scanned = end + 1;
    }
    return counted.lines;
}

}  // namespace quorel::test
