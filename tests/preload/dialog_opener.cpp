// Preloaded into the real quorel-erp binary by a test, so that its start page opens a script
// dialog as a page would: once the first page has loaded, the page calls alert(). Nothing is
// added to the app for this. It links no WebKit of its own and is removed from the environment
// at once, so the web and network processes started later do not load it.
#include <dlfcn.h>
#include <glib-object.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int load_finished = 3;  // WEBKIT_LOAD_FINISHED
constexpr const char* page_script = "setTimeout(function () { alert('A dialog of the start page'); }, 0);";

using Evaluate = void (*)(void* view, const char* script, gssize length, const char* world, const char* source,
                          void* cancellable, void* callback, void* data);

void on_load_changed(GObject* view, int load_event, gpointer) {
    static std::atomic<bool> opened{false};
    if (load_event != load_finished || opened.exchange(true)) return;
    auto evaluate = reinterpret_cast<Evaluate>(dlsym(RTLD_DEFAULT, "webkit_web_view_evaluate_javascript"));
    if (evaluate) evaluate(view, page_script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

__attribute__((constructor)) void leave_no_trace_in_children() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" void webkit_web_view_load_uri(void* view, const char* uri) {
    static auto real = reinterpret_cast<void (*)(void*, const char*)>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    static std::atomic<bool> watching{false};
    if (!watching.exchange(true)) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    real(view, uri);
}
