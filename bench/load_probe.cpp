// Preloaded into a program by bench/startup-bench to see, from outside the program's own code,
// when its web view has finished loading its first page. It wraps the WebKitGTK load calls,
// watches "load-changed" on the view and writes two lines to standard error:
//   load-probe: requested <CLOCK_MONOTONIC nanoseconds>        (the first load call)
//   load-probe: finished <CLOCK_MONOTONIC nanoseconds> <uri>   (WEBKIT_LOAD_FINISHED)
// It links no WebKit of its own and is removed from the environment at once, so the web and
// network processes started later do not load it.
#include <dlfcn.h>
#include <glib-object.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int load_finished = 3;  // WEBKIT_LOAD_FINISHED
std::atomic<bool> reported{false};

using GetUri = const char* (*)(void*);

void report(const char* what, const char* uri) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[1024];
    int n = std::snprintf(line, sizeof line, "load-probe: %s %lld %s\n", what,
                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, uri);
    if (n <= 0) return;
    std::size_t size = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    if (write(STDERR_FILENO, line, size) < 0) {
        // Nothing to do: the benchmark then times out on this run.
    }
}

void on_load_changed(GObject* view, int load_event, gpointer) {
    if (load_event != load_finished || reported.exchange(true)) return;
    auto get_uri = reinterpret_cast<GetUri>(dlsym(RTLD_DEFAULT, "webkit_web_view_get_uri"));
    const char* uri = get_uri ? get_uri(view) : nullptr;
    report("finished", uri ? uri : "?");
}

void watch(void* view) {
    static std::atomic<bool> connected{false};
    if (connected.exchange(true)) return;
    report("requested", "");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void leave_no_trace_in_children() { unsetenv("LD_PRELOAD"); }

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

}  // extern "C"
