// Baseline of the start-up benchmark: a bare WebKitGTK window of the app's size that loads the
// same start page bytes, with the same policy, from a custom scheme; no shell, bridge or tray.
#include <webkit2/webkit2.h>

#include <string>

#include "context/assets.hpp"
#include "context/embedded.hpp"
#include "context/settings.hpp"

namespace {

// The start page's bytes and policy header; serve reads them on every request, so this must
// outlive gtk_main.
struct Page {
    std::string body;
    std::string policy;
};

// Answers every request on the scheme with the same body, whatever path it names: status 200,
// text/html, and the policy as a Content-Security-Policy header.
void serve(WebKitURISchemeRequest* request, gpointer page_ptr) {
    const auto* page = static_cast<const Page*>(page_ptr);
    // A null destroy function means the stream reads page->body in place and never frees it.
    GInputStream* stream = g_memory_input_stream_new_from_data(page->body.data(),
                                                               static_cast<gssize>(page->body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    // The page is served the same way the app serves it, so the bare view loads the same bytes
    // under the same policy.
    const quorel::context::AssetProvider provider(quorel::context::embedded_assets());
    auto served = quorel::context::serve_asset(provider, quorel::context::release_security_policy(),
                                               "/index.html", "YmVuY2htYXJrLW5vbmNl");
    if (!served) {
        g_printerr("bare_webview: no start page\n");
        return 1;
    }
    // A page without a policy is sent with an empty header value.
    Page page{served->body, served->content_security_policy.value_or("")};

    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "quorel", serve, &page, nullptr);

    const auto settings = quorel::context::main_window_settings();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width),
                                static_cast<int>(settings.height));
    // Closing the window ends gtk_main, and main then returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorel://localhost/index.html");
    gtk_main();
    return 0;
}
