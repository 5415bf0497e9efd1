/*
 * Refuses downloads at two points. In a response policy decision, a response whose MIME type
 * WebKit cannot show, or whose Content-Disposition type is attachment, is ignored. A download that
 * starts anyway is cancelled in refuse_started_download, which also cancels it again from any
 * later destination request. Both paths log the request's address through log_refused.
 */
#include "shell/gtk/downloads.hpp"

#include "base/log.hpp"
#include "glib/glib_ptr.hpp"

#include <libsoup/soup.h>

#include <string_view>

namespace quorel::shell::gtk {

namespace {

// A null address is logged as an empty quoted string.
void log_refused(const char* address) { log::line("download refused: " + log::quoted(address ? address : "")); }

// Content-Disposition: attachment[; ...], the type compared without regard to case.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    if (!value) return false;
    std::string_view type(value);
    // Only the disposition type before the first ';' counts, trimmed of ASCII space; for example "
    // Attachment ; filename=a.txt" leaves "Attachment", which matches.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && g_ascii_isspace(type.front())) type.remove_prefix(1);
    while (!type.empty() && g_ascii_isspace(type.back())) type.remove_suffix(1);
    constexpr std::string_view attachment = "attachment";
    // The size check comes first so that only the whole word matches: "attachments" or "attach" is
    // not an attachment.
    return type.size() == attachment.size() && g_ascii_strncasecmp(type.data(), attachment.data(), type.size()) == 0;
}

}  // namespace

bool refuse_download_response(WebKitResponsePolicyDecision* decision) {
    // Returning false leaves the response to the caller's usual handling.
    if (webkit_response_policy_decision_is_mime_type_supported(decision) &&
        !is_attachment(webkit_response_policy_decision_get_response(decision)))
        return false;
    log_refused(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision)));
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
}

void refuse_started_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    log_refused(webkit_uri_request_get_uri(webkit_download_get_request(download)));
    // Should WebKit still ask where to save, nothing is chosen; the handler goes with the download.
    const gulong asked = g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) -> gboolean {
                                              webkit_download_cancel(refused);
                                              return TRUE;
                                          }),
                                          nullptr);
    g_object_set_data_full(G_OBJECT(download), "quorel-refused-download", new glib::SignalConnection(download, asked),
                           [](gpointer connection) { delete static_cast<glib::SignalConnection*>(connection); });
    webkit_download_cancel(download);
}

}  // namespace quorel::shell::gtk
