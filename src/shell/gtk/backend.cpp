// The GTK event loop, main-thread hand-off, link opening and the app's own URI scheme.
#include "shell/gtk/gtk_backend.hpp"

#include "context/assets.hpp"
#include "shell/gtk/downloads.hpp"
#include "shell/gtk/tray_icon.hpp"
#include "shell/gtk/web_window.hpp"

#include "shell/random.hpp"

#include <libsoup/soup.h>

#include <malloc.h>

#include <array>

namespace quorel::shell::gtk {

namespace {

// Set by the GtkBackend constructor; until then it holds the default id, which matches no thread,
// so on_main_thread is false everywhere.
std::thread::id main_thread_id;

// Boxes a task so it can travel through the void* data of a GLib idle source.
struct MainTask {
    std::function<void()> run;
};

// Queues the task as a one-shot idle source on the default main context: the callback runs it once
// and returns G_SOURCE_REMOVE, and the destroy notify deletes the box afterwards, or even if the
// source is removed without running.
void post(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<MainTask*>(data)->run();
            return G_SOURCE_REMOVE;
        },
        new MainTask{std::move(task)}, [](gpointer data) { delete static_cast<MainTask*>(data); });
}

// A style nonce: 16 random bytes, Base64. None when the random source fails.
std::optional<std::string> make_style_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    // A failed random source yields no nonce rather than a weak one; the caller then fails the
    // request.
    if (!os_random_bytes(bytes)) return std::nullopt;
    glib::Chars encoded(g_base64_encode(bytes.data(), bytes.size()));
    return std::string(encoded.get());
}

void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
    glib::Error error(g_error_new_literal(G_IO_ERROR, code, message));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Serves quorel://localhost/<path> from the asset provider, with the page's policy and a fresh nonce.
void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
    App& app = *static_cast<App*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    glib::Error parse_error;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, parse_error.out());
    if (!parsed) return fail_request(request, G_IO_ERROR_INVALID_ARGUMENT, "malformed address");
    const char* host = g_uri_get_host(parsed);
    // Only the app's own host is served, compared without regard to ASCII case; a URI with no host
    // is refused as well.
    const bool own_host = host && g_ascii_strcasecmp(host, app_host) == 0;
    std::string path = g_uri_get_path(parsed);
    // The path is copied into a std::string before the GUri is released, because the string
    // returned by g_uri_get_path belongs to the GUri.
    g_uri_unref(parsed);
    if (!own_host) return fail_request(request, G_IO_ERROR_NOT_FOUND, "unknown host");

    // A fresh nonce for each response, so no two served pages share the value their policy allows.
    auto nonce = make_style_nonce();
    if (!nonce) return fail_request(request, G_IO_ERROR_FAILED, "no random source for the page's nonce");
    auto served = context::serve_asset(app.context().assets, app.context().settings.security_policy, path, *nonce);
    if (!served) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");

    const gsize size = served->body.size();
    // g_bytes_new copies the body, and the memory stream keeps its own reference to the bytes, so
    // the local reference is dropped at once.
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    glib::Ref<GInputStream> stream = glib::Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    glib::Ref<WebKitURISchemeResponse> response =
        glib::Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    // A reply that reaches this point is always 200, with the asset's MIME type and, only when the
    // asset has one, a Content-Security-Policy header.
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

// On the main thread the release runs immediately. From any other thread it is posted, so it waits
// until the GLib loop dispatches idle sources.
void release_on_main(std::function<void()> release) {
    if (on_main_thread()) release();
    else post(std::move(release));
}

GtkBackend::GtkBackend() {
    // Whichever thread constructs the backend becomes the main thread for on_main_thread and
    // release_on_main.
    main_thread_id = std::this_thread::get_id();
    // A page's large call passes through big buffers on any thread. glibc would raise its
    // mmap threshold after the first one is freed and then keep up to twice that in each
    // thread's arena for good; a fixed threshold gives every large buffer back when it is freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
GtkBackend::~GtkBackend() = default;

std::expected<void, std::string> GtkBackend::initialize() {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    return {};
}

void GtkBackend::post_to_main(std::function<void()> task) { post(std::move(task)); }

void GtkBackend::run_loop(std::function<void()> on_ready) {
    // on_ready is queued before gtk_main starts, so it runs from inside the loop once dispatching
    // begins.
    post(std::move(on_ready));
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
}

void GtkBackend::quit_loop() {
    // The flag keeps gtk_main_quit from being called when no gtk_main is running.
    if (loop_running_) gtk_main_quit();
}

WebKitWebContext* GtkBackend::web_context(App& app) {
    // The context is created lazily for the first window and shared by every later one, so the
    // scheme handler and the download handler are registered only once.
    if (!web_context_) {
        web_context_ = glib::Ref<WebKitWebContext>::adopt(webkit_web_context_new());
        // The borrowed App sits behind a unique_ptr, so its address stays fixed. WebKit keeps that
        // raw pointer as the scheme handler's data and is given no destroy notify for it.
        scheme_app_ = std::make_unique<App>(app.borrow());
        webkit_web_context_register_uri_scheme(web_context_.get(), app_scheme, serve_app_request, scheme_app_.get(),
                                               nullptr);
        download_started_ = glib::SignalConnection(
            web_context_.get(),
            g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(refuse_started_download), nullptr));
    }
    return web_context_.get();
}

std::expected<std::shared_ptr<Window>, std::string> GtkBackend::create_window(App& app,
                                                                              const context::WindowSettings& settings) {
    return WebWindow::create(app, web_context(app), settings);
}

std::expected<void, std::string> GtkBackend::create_tray(App& app, const TrayIconSettings& settings) {
    auto tray = TrayIcon::create(app, settings);
    if (!tray) return std::unexpected(tray.error());
    // Trays are kept here so before_exit can remove each one's icon file.
    trays_.push_back(std::move(*tray));
    return {};
}

std::expected<void, std::string> GtkBackend::open_uri(const std::string& uri) {
    glib::Error error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
        return std::unexpected(std::string(error ? error->message : "cannot open the address"));
    return {};
}

void GtkBackend::before_exit() {
    // Deleting the trays' icon files is the only work done before exit.
    for (auto& tray : trays_) tray->remove_icon_file();
}

}  // namespace quorel::shell::gtk

namespace quorel::shell {

// Both overloads of Builder::build on this platform get a GtkBackend.
std::unique_ptr<Backend> make_platform_backend() { return std::make_unique<gtk::GtkBackend>(); }

std::expected<App, std::string> Builder::build(context::AppContext context) {
    return build(std::move(context), make_platform_backend());
}

}  // namespace quorel::shell
