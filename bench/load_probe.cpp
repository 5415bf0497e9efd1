// Preloaded into a program and the WebKit processes it starts by bench/startup-bench, to see from
// outside the program's own code where its start-up time goes. It writes lines to standard error:
//   load-probe: requested <CLOCK_MONOTONIC ns>        the first webkit_web_view_load_uri/_request
//   load-probe: finished <ns> <uri>                    WEBKIT_LOAD_FINISHED of that view's first page
//   load-probe: mark <name> <ns>                       first time of a step (see the wrappers below)
// With QUOREL_PROBE_CLINIC_HOST, _ADDRESS and _CERT set, the clinic host resolves to the address
// (in the network process, which is where WebKit resolves) and the certificate in the PEM file is
// accepted for that host only, in the view's own web context; nothing else is trusted. It links
// no WebKit, GTK or appindicator of its own: every wrapped call is found with dlsym.
#include <dlfcn.h>
#include <link.h>
#include <gio/gio.h>
#include <netdb.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int load_finished = 3;  // WEBKIT_LOAD_FINISHED

long long now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void write_line(const char* text, int n) {
    if (n <= 0) return;
    if (write(STDERR_FILENO, text, static_cast<std::size_t>(n)) < 0) {
        // Nothing to do: the benchmark then times out on this run.
    }
}

void report(const char* what, const char* uri) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "load-probe: %s %lld %s\n", what, now_ns(), uri);
    write_line(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

// Set in WebKit's processes, which inherit the probe: their steps are not the program's.
bool in_child = false;

// One line per step name: the first time only. Callers pass a flag of their own. Steps of
// WebKit's processes count only where the caller says so.
void mark(std::atomic<bool>& once, const char* name, bool from_any_process = false) {
    if (in_child && !from_any_process) return;
    if (once.exchange(true)) return;
    char line[256];
    int n = std::snprintf(line, sizeof line, "load-probe: mark %s %lld\n", name, now_ns());
    write_line(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

// Whether a return address lies in the program itself (not in a library it uses).
bool called_by_program(const void* address) {
    static link_map* const program = [] {
        link_map* map = nullptr;
        if (void* self = dlopen(nullptr, RTLD_NOW)) dlinfo(self, RTLD_DI_LINKMAP, &map);
        return map;
    }();
    Dl_info info{};
    link_map* caller = nullptr;
    return dladdr1(address, &info, reinterpret_cast<void**>(&caller), RTLD_DL_LINKMAP) && caller == program;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

template <class Function>
Function any(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::atomic<bool> reported{false};

void on_load_changed(GObject* view, int load_event, gpointer) {
    if (load_event != load_finished || reported.exchange(true)) return;
    auto get_uri = any<const char* (*)(void*)>("webkit_web_view_get_uri");
    const char* uri = get_uri ? get_uri(view) : nullptr;
    report("finished", uri ? uri : "?");
}

// The clinic's throwaway certificate, for the clinic host only, in the web context of the view.
void trust_clinic_certificate(void* view) {
    const char* host = setting("QUOREL_PROBE_CLINIC_HOST");
    const char* cert_path = setting("QUOREL_PROBE_CLINIC_CERT");
    if (!host || !cert_path) return;
    auto get_context = any<void* (*)(void*)>("webkit_web_view_get_context");
    auto allow = any<void (*)(void*, GTlsCertificate*, const char*)>("webkit_web_context_allow_tls_certificate_for_host");
    if (!get_context || !allow) return;
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(cert_path, &error);
    if (!certificate) {
        std::fprintf(stderr, "load-probe: no certificate: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    allow(get_context(view), certificate, host);
    g_object_unref(certificate);
}

void watch(void* view) {
    static std::atomic<bool> connected{false};
    if (connected.exchange(true)) return;
    report("requested", "");
    trust_clinic_certificate(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

using SchemeCallback = void (*)(void*, gpointer);

struct SchemeHandler {
    SchemeCallback callback;
    gpointer data;
};

void on_scheme_request(void* request, gpointer handler_ptr) {
    static std::atomic<bool> once{false};
    mark(once, "scheme-request");
    auto* handler = static_cast<SchemeHandler*>(handler_ptr);
    handler->callback(request, handler->data);
}

}  // namespace

extern "C" {

void webkit_web_view_load_uri(void* view, const char* uri) {
    static auto real = next<void (*)(void*, const char*)>("webkit_web_view_load_uri");
    watch(view);
    real(view, uri);
}

void webkit_web_view_load_request(void* view, void* request) {
    static auto real = next<void (*)(void*, void*)>("webkit_web_view_load_request");
    watch(view);
    real(view, request);
}

// Steps of the UI process.

gboolean gtk_init_check(int* argc, char*** argv) {
    static auto real = next<gboolean (*)(int*, char***)>("gtk_init_check");
    static std::atomic<bool> before{false}, after{false};
    mark(before, "gtk-init");
    gboolean ok = real(argc, argv);
    mark(after, "gtk-init-done");
    return ok;
}

void gtk_init(int* argc, char*** argv) {
    static auto real = next<void (*)(int*, char***)>("gtk_init");
    static std::atomic<bool> before{false}, after{false};
    mark(before, "gtk-init");
    real(argc, argv);
    mark(after, "gtk-init-done");
}

void* webkit_web_context_new() {
    static auto real = next<void* (*)()>("webkit_web_context_new");
    static std::atomic<bool> after{false};
    void* context = real();
    mark(after, "web-context");
    return context;
}

void* webkit_web_context_get_default() {
    static auto real = next<void* (*)()>("webkit_web_context_get_default");
    static std::atomic<bool> after{false};
    void* context = real();
    mark(after, "web-context");
    return context;
}

void webkit_web_context_register_uri_scheme(void* context, const char* scheme, SchemeCallback callback,
                                            gpointer data, GDestroyNotify destroy) {
    static auto real = next<void (*)(void*, const char*, SchemeCallback, gpointer, GDestroyNotify)>(
        "webkit_web_context_register_uri_scheme");
    if (destroy) return real(context, scheme, callback, data, destroy);
    // Kept for the life of the process, as the registration is.
    auto* handler = new SchemeHandler{callback, data};
    real(context, scheme, on_scheme_request, handler, nullptr);
}

void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
    static auto real = next<void (*)(void*, void*)>("webkit_uri_scheme_request_finish_with_response");
    static std::atomic<bool> after{false};
    real(request, response);
    mark(after, "start-page-served");
}

void gtk_main() {
    static auto real = next<void (*)()>("gtk_main");
    static std::atomic<bool> before{false};
    mark(before, "main-loop");
    real();
}

GDBusConnection* g_bus_get_sync(GBusType type, GCancellable* cancellable, GError** error) {
    static auto real = next<GDBusConnection* (*)(GBusType, GCancellable*, GError**)>("g_bus_get_sync");
    // The program's own calls apart from those of GTK and WebKit.
    const bool own = called_by_program(__builtin_return_address(0));
    static std::atomic<bool> before{false}, after{false}, own_before{false}, own_after{false};
    mark(own ? own_before : before, own ? "program:bus-get-sync" : "library:bus-get-sync");
    GDBusConnection* bus = real(type, cancellable, error);
    mark(own ? own_after : after, own ? "program:bus-get-sync-done" : "library:bus-get-sync-done");
    return bus;
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static auto real = next<void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer)>("g_bus_get");
    const bool own = called_by_program(__builtin_return_address(0));
    static std::atomic<bool> before{false}, own_before{false};
    mark(own ? own_before : before, own ? "program:bus-get-async" : "library:bus-get-async");
    real(type, cancellable, callback, data);
}

void* app_indicator_new(const char* id, const char* icon, int category) {
    static auto real = next<void* (*)(const char*, const char*, int)>("app_indicator_new");
    static std::atomic<bool> before{false}, after{false};
    mark(before, "indicator-new");
    void* indicator = real(id, icon, category);
    mark(after, "indicator-new-done");
    return indicator;
}

void app_indicator_set_status(void* indicator, int status) {
    static auto real = next<void (*)(void*, int)>("app_indicator_set_status");
    static std::atomic<bool> after{false};
    real(indicator, status);
    mark(after, "tray-built");
}

// The network process: the clinic host resolves to the bench's server.
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
    static auto real = next<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    const char* host = setting("QUOREL_PROBE_CLINIC_HOST");
    const char* address = setting("QUOREL_PROBE_CLINIC_ADDRESS");
    if (node && host && address && std::strcmp(node, host) == 0) {
        static std::atomic<bool> once{false};
        mark(once, "clinic-resolve", true);
        // The bench's namespace has only a loopback, which AI_ADDRCONFIG does not count.
        struct addrinfo plain{};
        if (hints) plain = *hints;
        plain.ai_flags &= ~AI_ADDRCONFIG;
        return real(address, service, &plain, result);
    }
    return real(node, service, hints, result);
}

}  // extern "C"

namespace {

__attribute__((constructor)) void process_started() {
    // Only the program itself marks its start; WebKit's processes inherit the probe for the
    // clinic's address and would mark theirs as well.
    in_child = setting("QUOREL_PROBE_CHILD") != nullptr;
    static std::atomic<bool> once{false};
    if (in_child) {
        // When each of WebKit's processes starts, by its name ("WebKitWebProces", ...).
        char name[64] = "?";
        if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
            if (std::fgets(name, sizeof name, comm)) name[std::strcspn(name, "\n")] = '\0';
            std::fclose(comm);
        }
        char step[96];
        std::snprintf(step, sizeof step, "started:%s", name);
        mark(once, step, true);
        return;
    }
    setenv("QUOREL_PROBE_CHILD", "1", 1);
    mark(once, "process-main");
}

}  // namespace
