#pragma once
// Nothing of the app needs a download, and a framed page must not write files into the user's
// folders: every response WebKit would save is refused, and every download that still starts
// is cancelled before it has a destination. Each refusal is one log line naming the address.
#include <webkit2/webkit2.h>

namespace quorel::shell::gtk {

// In a response policy decision: true when the response would become a download; it is then
// ignored and logged.
bool refuse_download_response(WebKitResponsePolicyDecision* decision);
// Handler of the web context's "download-started".
void refuse_started_download(WebKitWebContext* context, WebKitDownload* download, gpointer);

}  // namespace quorel::shell::gtk
