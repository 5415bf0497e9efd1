/*
 * Counts each emission of the user content manager's reply-carrying script message signal that
 * carries the bridge handler's name as its detail, and times each one up to the main loop's next
 * turn. The emission hook and the idle it queues share reached_ and handled_, both on the main
 * thread. A Pending record carries the readings from the hook to the idle and is freed once the
 * idle has run. The destructor removes the hook first and then iterates the default context until
 * every queued idle has appended its entry.
 */
#include "support/bridge_watch.hpp"

#include "shell/bridge.hpp"
#include "support/process_status.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace quorel::test {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    BridgeMessageWatch* watch;
    long peak_before_kib;
    long resident_kib;
    Clock::time_point reached;
};

}  // namespace

BridgeMessageWatch::BridgeMessageWatch() {
    // Referencing the class runs its class init, which registers the signal, so the lookup by name
    // can find it.
    auto* type = g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
    signal_ = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    const std::string name(shell::bridge_handler_name);
    // The detail quark limits the hook to emissions detailed with the handler's name.
    hook_ = g_signal_add_emission_hook(signal_, g_quark_from_string(name.c_str()), on_emission, this, nullptr);
    g_type_class_unref(type);
}

BridgeMessageWatch::~BridgeMessageWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    // Idles still pending point here: run them out before the watch goes.
    while (handled_.size() < reached_ && g_main_context_iteration(nullptr, FALSE)) {
    }
}

gboolean BridgeMessageWatch::on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer self) {
    auto* watch = static_cast<BridgeMessageWatch*>(self);
    ++watch->reached_;
    // The old peak is read before the reset, so growth_kib covers this message alone: VmRSS 50000
    // here and VmHWM 53000 in the idle give 3000.
    auto* pending = new Pending{watch, self_status("VmHWM"), 0, {}};
    reset_peak_resident_size();
    pending->resident_kib = self_status("VmRSS");
    pending->reached = Clock::now();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            const auto now = Clock::now();
            auto* done = static_cast<Pending*>(data);
            done->watch->handled_.push_back(
                {std::chrono::duration_cast<std::chrono::microseconds>(now - done->reached), done->peak_before_kib,
                 self_status("VmHWM") - done->resident_kib});
            return G_SOURCE_REMOVE;
        },
        pending, +[](gpointer data) { delete static_cast<Pending*>(data); });
    // Returning TRUE keeps the hook installed for later emissions.
    return TRUE;
}

}  // namespace quorel::test
