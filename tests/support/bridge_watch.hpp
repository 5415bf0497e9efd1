#pragma once
// Watches the messages that reach the bridge's script message handler, without any hook in the
// app: a signal emission hook notes when each emission starts (after WebKit has turned the
// posted value into a script value, before any handler runs), and an idle of the highest
// priority added from there notes the main loop's next turn, once every handler has returned.
// On the main thread.
#include <glib-object.h>

#include <chrono>
#include <vector>

namespace quorel::test {

class BridgeMessageWatch {
public:
    struct Handled {
        std::chrono::microseconds time;  // from reaching the handler to the main loop's next turn
        long peak_before_kib;            // the peak resident size when the handler was reached
        long growth_kib;                 // how far the peak rose over the resident size meanwhile
    };

    BridgeMessageWatch();
    ~BridgeMessageWatch();
    BridgeMessageWatch(const BridgeMessageWatch&) = delete;
    BridgeMessageWatch& operator=(const BridgeMessageWatch&) = delete;

    std::size_t reached() const { return reached_; }
    // Messages whose handling has ended, in order. Each resets the process's peak resident size.
    const std::vector<Handled>& handled() const { return handled_; }

private:
    static gboolean on_emission(GSignalInvocationHint*, guint, const GValue*, gpointer self);

    guint signal_ = 0;
    gulong hook_ = 0;
    std::size_t reached_ = 0;
    std::vector<Handled> handled_;
};

}  // namespace quorel::test
