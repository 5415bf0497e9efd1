#pragma once
// The native side of the script bridge: key check, caller, access check, routing.
#include "context/access_control.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/invocation.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::shell {


// Name of the script message handler the injected bridge script posts to.
inline constexpr std::string_view bridge_handler_name = "quorelShell";
// The script world of the handler and the bridge script: page scripts run in another world and
// cannot see either.
inline constexpr std::string_view bridge_world_name = "quorelBridge";

// Whether a page address is on the app's own origin quorel://localhost (scheme and host in any case).
bool is_app_page(std::string_view page_url);

// The caller of a bridge call from the page URL: the app's own origin is local content,
// anything else a remote page with that URL.
context::Caller caller_for_page(std::string_view page_url);

// Whether a posted key is the run's key; takes as long whichever byte differs.
bool invoke_keys_equal(std::string_view posted, std::string_view key);

// 16 bytes from the OS random source as 20 Z85 characters; aborts when the source fails.
std::string make_invoke_key();
std::string z85_encode(const std::uint8_t* bytes, std::size_t size);  // size % 4 == 0

// A message posted by a page: {cmd, args (JSON text), key}.
struct BridgeMessage {
    std::string cmd;
    std::string args;  // JSON text of the arguments
    std::string key;
    bool malformed = false;  // a member missing or not a string
    // The argument text is over bounds::max_argument_bytes and was left unread (args is empty).
    bool args_too_large = false;
};

class Bridge {
public:
    Bridge(App app, std::string invoke_key, CommandHandler handler,
           std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins);
    ~Bridge();

    const std::string& invoke_key() const { return invoke_key_; }

    // One call, on the main thread. The reply is answered exactly once, on any thread.
    void handle_message(std::string_view window_label, std::string_view webview_label,
                        std::string_view page_url, BridgeMessage message, Reply reply);

    // Page event listeners of a window are dropped when its page changes.
    void forget_page_listeners(std::string_view window_label);

    void initialize_plugins();

private:
    // Parses the arguments (on the worker) and runs the plugin's command there.
    void run_plugin(std::string_view plugin_name, Invocation invocation, std::string args_text,
                    std::string full_command, std::string window_label);
    // Hands an application command to the command handler, on the main thread.
    void dispatch_app_command(Invocation& invocation);
    bool run_builtin_family(std::string_view family, Invocation& invocation, std::string_view window_label);

    // One window's page listeners of one event share one bus listener: an emit reaches the
    // window once, with the page's numbers of the callbacks it is for.
    struct PageListenerGroup {
        std::uint64_t bus_id = 0;
        std::map<std::uint64_t, std::uint64_t> handlers;  // listener id -> the page's number for its callback
    };
    using GroupKey = std::pair<std::string, std::string>;  // window label, event name
    using Groups = std::map<GroupKey, std::shared_ptr<PageListenerGroup>>;
    // The groups of one window, under the lock.
    std::pair<Groups::iterator, Groups::iterator> window_groups(std::string_view window_label);
    void deliver_page_event(std::string window_label, std::string_view event, std::vector<std::uint64_t> handlers,
                            std::string payload);

    App app_;  // non-owning
    std::string invoke_key_;
    CommandHandler handler_;
    std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins_;

    std::mutex page_listeners_lock_;
    std::uint64_t last_page_listener_id_ = 0;
    Groups page_listener_groups_;
    std::map<std::uint64_t, GroupKey> page_listeners_;  // listener id -> its group
};

}  // namespace quorel::shell
