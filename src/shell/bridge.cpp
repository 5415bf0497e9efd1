/*
 * Takes each message a page posts to the bridge, on the main thread, and checks its invoke key,
 * its caller's origin and the access rules before routing it. Plugin and core-family commands go
 * to a worker on the shared async runtime, which parses their argument text and runs them.
 * Application commands go to the command handler on the main thread; their arguments are parsed
 * there when small, or first on a worker when large. The built-in event family lets a page emit
 * events and keep listeners: all listeners of one window and one event share a single bus listener
 * through a PageListenerGroup, and page_listeners_ maps each listener id back to its group, both
 * under page_listeners_lock_. Deliveries to a page are posted to the main thread as a JSON header
 * plus the payload text.
 */
#include "shell/bridge.hpp"

#include "base/page_bounds.hpp"
#include "base/utf8.hpp"
#include "shell/async_runtime.hpp"
#include "shell/backend.hpp"
#include "shell/core_families.hpp"

#include <algorithm>
#include <cctype>

namespace quorel::shell {

namespace {

// Lower-cases byte by byte; the lambda takes unsigned char so that bytes above 127 never reach
// std::tolower as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Accepts a nonempty name made only of alphanumerics and the four listed marks, e.g.
// "app:ready/v1" passes while "a b" and "" fail.
bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Collects the page's callback numbers (the map values, not the listener ids) in listener-id
// order, e.g. handlers {3->10, 5->7} gives [10, 7].
template <class Group>
std::vector<std::uint64_t> handler_numbers(const Group& group) {
    std::vector<std::uint64_t> numbers;
    numbers.reserve(group.handlers.size());
    for (const auto& [id, handler] : group.handlers) numbers.push_back(handler);
    return numbers;
}

// Argument texts up to this size are parsed on the main thread as they arrive; larger ones on a
// worker. WebKit hands queued messages over in batches within one turn of the main loop, so a page
// that floods the bridge with large arguments would otherwise hold the loop for as long as the
// whole batch takes to parse.
constexpr std::size_t main_thread_parse_bytes = 16 * 1024;

// The call's arguments from their text, or the call rejected with the reason.
bool read_arguments(Invocation& invocation, std::string_view full_command, std::string_view text) {
    // Too-deep nesting gets its own message; any other parse failure falls through to the generic
    // object rejection below.
    auto args = parse_page_json(text);
    if (!args && args.error() == PageJsonError::too_deep) {
        invocation.reply.reject(nested_too_deeply_text());
        return false;
    }
    // A JSON null counts as an empty object, so a call without arguments still reaches its
    // handler.
    if (args && args->is_null()) *args = Json::object();
    if (!args || !args->is_object()) {
        invocation.reply.reject("invalid args for command `" + std::string(full_command) +
                                "`: the arguments must be a JSON object");
        return false;
    }
    // The args are set only on success; on false the reply has already been rejected, so callers
    // simply stop.
    invocation.args = std::move(*args);
    return true;
}

constexpr std::string_view invalid_event_name_text =
    "event names may hold only letters, digits, '-', '/', ':' and '_', and must not be empty";

}  // namespace

bool invoke_keys_equal(std::string_view posted, std::string_view key) {
    // No early exit on the first differing byte.
    if (posted.size() != key.size()) return false;
    // ORs the XOR of each byte pair into diff, so any mismatch leaves a bit set and the loop
    // always runs the full length, e.g. 'b' (0x62) against 'c' (0x63) gives 0x01.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(posted[i]) ^ static_cast<unsigned char>(key[i])));
    return diff == 0;
}

bool is_app_page(std::string_view page_url) {
    const auto colon = page_url.find(':');
    if (colon == std::string_view::npos || lower(page_url.substr(0, colon)) != "quorel" ||
        !page_url.substr(colon + 1).starts_with("//"))
        return false;
    // Skipping three characters is safe because the "//" after the colon was checked above.
    const std::string_view rest = page_url.substr(colon + 3);
    return lower(rest.substr(0, rest.find_first_of("/?#"))) == "localhost";
}

context::Caller caller_for_page(std::string_view page_url) {
    using Kind = context::Caller::Kind;
    // Local content carries no URL; a remote page carries its full URL for the access check.
    if (is_app_page(page_url)) return {Kind::local_content, {}};
    return {Kind::remote_page, std::string(page_url)};
}

Bridge::Bridge(App app, std::string invoke_key, CommandHandler handler,
               std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins)
    : app_(std::move(app)), invoke_key_(std::move(invoke_key)), handler_(std::move(handler)),
      plugins_(std::move(plugins)) {}

Bridge::~Bridge() = default;

void Bridge::initialize_plugins() {
    // Plugins are initialized in name order, the map's order, each with the bridge's App.
    for (auto& [name, plugin] : plugins_) plugin->initialize(app_);
}

void Bridge::handle_message(std::string_view window_label, std::string_view webview_label, std::string_view page_url,
                            BridgeMessage message, Reply reply) {
    // Only the injected script knows the key: posts from framed pages stop here.
    if (!invoke_keys_equal(message.key, invoke_key_)) {
        reply.reject(std::string("bridge call refused: missing or wrong invoke key"));
        return;
    }
    // Checked after the key, so a post without the key gets the key refusal whatever its shape.
    if (message.malformed) {
        reply.reject(std::string("malformed bridge message"));
        return;
    }
    context::Caller caller = caller_for_page(page_url);
    caller.parse_url_once();  // outside the lock: its cost grows with the URL
    std::expected<context::AdmittedCall, std::string> admitted;
    {
        // The authority lock is held only for the check itself; every reply is sent after it is
        // released.
        std::lock_guard guard(app_.authority_lock());
        admitted = context::check_bridge_call(app_.context().authority, message.cmd, webview_label, window_label, caller);
    }
    if (!admitted) {
        reply.reject(admitted.error());
        return;
    }

    Invocation invocation;
    invocation.access = std::move(admitted->access);
    // The byte bound first: the window left text past it unread, and nothing parses it here.
    if (message.args_too_large || message.args.size() > bounds::max_argument_bytes) {
        reply.reject(argument_bytes_text());
        return;
    }
    // Up to here rejections go through the local reply; from here on the reply lives in the
    // invocation and every answer goes through invocation.reply.
    invocation.reply = std::move(reply);

    // Plugin and core-family commands are always parsed on a worker, whatever their size; the
    // whole cmd is passed along for error texts.
    if (admitted->plugin_command) {
        invocation.command = std::move(admitted->plugin_command->command);
        run_plugin(admitted->plugin_command->plugin, std::move(invocation), std::move(message.args), message.cmd,
                   std::string(window_label));
        return;
    }

    invocation.command = message.cmd;
    // E.g. a 10 KiB argument text is parsed and dispatched right here, while a 20 KiB one takes
    // the worker path below.
    if (message.args.size() <= main_thread_parse_bytes) {
        if (read_arguments(invocation, message.cmd, message.args)) dispatch_app_command(invocation);
        return;
    }
    // Parsed on a worker; the command handler still runs on the main thread.
    auto call = std::make_shared<Invocation>(std::move(invocation));
    AsyncRuntime::shared().spawn([this, call, args = std::move(message.args)]() mutable {
        if (!read_arguments(*call, call->command, args)) return;
        // The raw text is released once parsed, so it isn't kept beside the parsed Json while the
        // call waits for the main thread.
        args = {};
        app_.backend().post_to_main([this, call] { dispatch_app_command(*call); });
    });
}

void Bridge::dispatch_app_command(Invocation& invocation) {
    // Copied before the handler runs: the handler gets the invocation by non-const reference, and
    // the name is still needed for the not-found text.
    const std::string command = invocation.command;
    bool handled = handler_ && handler_(invocation);
    // A handler that returns false but has already answered keeps its answer; only an unanswered
    // call gets "not found".
    if (!handled && !invocation.reply.answered()) invocation.reply.reject("Command " + command + " not found");
}

void Bridge::run_plugin(std::string_view plugin_name, Invocation invocation, std::string args_text,
                        std::string full_command, std::string window_label) {
    Plugin* plugin = nullptr;
    if (auto found = plugins_.find(plugin_name); found != plugins_.end()) plugin = found->second.get();
    // With no registered plugin, the name is kept as a family, e.g. "event"; a name that is
    // neither ends as "not found" below.
    std::string family = plugin ? std::string() : std::string(plugin_name);
    auto call = std::make_shared<Invocation>(std::move(invocation));
    AsyncRuntime::shared().spawn([this, plugin, family = std::move(family), call, args_text = std::move(args_text),
                                  full_command = std::move(full_command), window_label = std::move(window_label)]() mutable {
        // Off the main thread: a large argument text costs a worker, not the window.
        if (!read_arguments(*call, full_command, args_text)) return;
        args_text = {};
        bool handled = false;
        try {
            if (plugin) {
                App app = app_;
                handled = plugin->handle(app, *call);
            } else if (is_core_family(family)) {
                handled = run_builtin_family(family, *call, window_label);
                // A core family that doesn't know the command is answered "not provided" rather
                // than "not found".
                if (!handled) {
                    call->reply.reject(not_provided_text(full_command));
                    handled = true;
                }
            }
        } catch (const std::exception& error) {
            // Page input must not take the process down with a worker.
            if (!call->reply.answered()) call->reply.reject("command " + full_command + " failed: " + error.what());
            return;
        }
        if (!handled && !call->reply.answered()) call->reply.reject("Command " + full_command + " not found");
    });
}

bool Bridge::run_builtin_family(std::string_view family, Invocation& invocation, std::string_view window_label) {
    // Only "app" and "event" run here; the other core families return false, which run_plugin
    // turns into "not provided".
    if (family == "app") return handle_app_command(app_, invocation);
    if (family != "event") return false;

    const std::string& command = invocation.command;
    const Json& args = invocation.args;
    auto event_name = [&]() -> std::expected<std::string, std::string> {
        // A missing or non-string argument keeps string_arg's own error.
        auto name = invocation.string_arg("event");
        if (!name) return name;
        if (!is_valid_event_name(*name)) return std::unexpected(std::string(invalid_event_name_text));
        return name;
    };
    // The payload travels as its JSON text, e.g. {"payload":{"a":1}} gives {"a":1}; when no
    // payload is given it is the text "null".
    auto payload_text = [&] { return args.contains("payload") ? args["payload"].dump() : std::string("null"); };

    if (command == "emit") {
        auto name = event_name();
        // The comma expression rejects and then returns true: a rejected call still counts as
        // handled.
        if (!name) return invocation.reply.reject(name.error()), true;
        // Goes through the event bus, so native listeners and every window's group listener
        // receive it.
        app_.events().emit(*name, payload_text());
        invocation.reply.resolve(nullptr);
        return true;
    }
    if (command == "emit_to") {
        auto name = event_name();
        if (!name) return invocation.reply.reject(name.error()), true;
        auto target = invocation.string_arg("target");
        if (!target) return invocation.reply.reject(target.error()), true;
        // Reaches only the target window's listeners for the event and bypasses the bus; without a
        // group the list stays empty, nothing is delivered, yet the call still resolves.
        std::vector<std::uint64_t> handlers;
        {
            std::lock_guard guard(page_listeners_lock_);
            if (auto found = page_listener_groups_.find(GroupKey{*target, *name}); found != page_listener_groups_.end())
                handlers = handler_numbers(*found->second);
        }
        deliver_page_event(*target, *name, std::move(handlers), payload_text());
        invocation.reply.resolve(nullptr);
        return true;
    }
    if (command == "listen") {
        auto name = event_name();
        if (!name) return invocation.reply.reject(name.error()), true;
        // Only an unsigned JSON number is accepted; negative and fractional numbers are refused.
        if (!args.contains("handler") || !args["handler"].is_number_unsigned())
            return invocation.reply.reject(std::string("invalid args `handler` for command `listen`: expected a handler number")), true;
        const std::uint64_t handler = args["handler"].get<std::uint64_t>();
        GroupKey key{std::string(window_label), *name};
        std::lock_guard guard(page_listeners_lock_);
        // Each listener costs memory here and a number in each delivery of its event.
        std::size_t held = 0;
        // Counts listeners over all the window's events, so the bound is per window; counting and
        // inserting happen under one hold of the lock.
        for (auto [it, end] = window_groups(window_label); it != end; ++it) held += it->second->handlers.size();
        if (held >= bounds::max_listeners_per_window)
            return invocation.reply.reject("too many event listeners in window " + key.first + ": at most " +
                                           std::to_string(bounds::max_listeners_per_window)),
                   true;
        auto& group = page_listener_groups_[key];
        // The first listener of a key registers the one bus listener; its callback holds the group
        // only weakly.
        if (!group) {
            group = std::make_shared<PageListenerGroup>();
            // A group that is gone (its page's listeners removed) delivers nothing, even to an
            // emit that had already picked up its bus listener.
            group->bus_id = app_.events().listen(
                *name, [this, key, weak = std::weak_ptr<PageListenerGroup>(group)](const Event& event) {
                    std::vector<std::uint64_t> handlers;
                    {
                        std::lock_guard inner(page_listeners_lock_);
                        // Handler numbers are copied under the lock and delivered outside it; once
                        // the group is gone the list is empty and delivery returns at once.
                        if (auto alive = weak.lock()) handlers = handler_numbers(*alive);
                    }
                    deliver_page_event(key.first, key.second, std::move(handlers), event.payload);
                });
        }
        // Ids count up from 1 across all windows, so 0 never names a listener.
        const std::uint64_t id = ++last_page_listener_id_;
        group->handlers.emplace(id, handler);
        page_listeners_.emplace(id, std::move(key));
        // The id is what the page later passes to unlisten as eventId.
        invocation.reply.resolve(id);
        return true;
    }
    if (command == "unlisten") {
        if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
            return invocation.reply.reject(std::string("invalid args `eventId` for command `unlisten`: expected a listener number")), true;
        const auto id = args["eventId"].get<std::uint64_t>();
        std::uint64_t unused_bus_id = 0;
        {
            std::lock_guard guard(page_listeners_lock_);
            auto found = page_listeners_.find(id);
            // A page may only remove its own listeners.
            if (found != page_listeners_.end() && found->second.first == window_label) {
                auto group = page_listener_groups_.find(found->second);
                group->second->handlers.erase(id);
                // When the last listener of a group goes, so does the group, and its bus listener
                // is removed after the lock is released.
                if (group->second->handlers.empty()) {
                    unused_bus_id = group->second->bus_id;
                    page_listener_groups_.erase(group);
                }
                page_listeners_.erase(found);
            }
        }
        if (unused_bus_id != 0) app_.events().unlisten(unused_bus_id);
        // An unknown id, or another window's id, still resolves with null and changes nothing.
        invocation.reply.resolve(nullptr);
        return true;
    }
    return false;
}

std::pair<Bridge::Groups::iterator, Bridge::Groups::iterator> Bridge::window_groups(std::string_view window_label) {
    // Keys sort by window first, so a window's groups are one run.
    auto first = page_listener_groups_.lower_bound(GroupKey{std::string(window_label), std::string()});
    auto last = first;
    while (last != page_listener_groups_.end() && last->first.first == window_label) ++last;
    return {first, last};
}

// One delivery per window and emit. The payload stays the emitted JSON text: the page parses it
// once for all of its listeners.
void Bridge::deliver_page_event(std::string window_label, std::string_view event, std::vector<std::uint64_t> handlers,
                                std::string payload) {
    // With no handlers nothing is posted to the main thread.
    if (handlers.empty()) return;
    // Native code may emit any bytes; what reaches a page is UTF-8 text.
    if (!utf8::is_valid(payload)) payload = utf8::lossy(payload);
    // The replace handler turns invalid UTF-8 in a natively emitted event name into replacement
    // characters instead of throwing.
    const Json header = {{"event", event}, {"handlers", std::move(handlers)}};
    // The page is reached on the main thread only.
    app_.backend().post_to_main([app = app_, label = std::move(window_label),
                                 header = header.dump(-1, ' ', false, Json::error_handler_t::replace),
                                 payload = std::move(payload)]() mutable {
        // The window is looked up by label when the task runs; a window that has closed by then
        // drops the delivery.
        if (auto window = app.get_window(label)) window->deliver_to_page(std::move(header), std::move(payload));
    });
}

void Bridge::forget_page_listeners(std::string_view window_label) {
    std::vector<std::uint64_t> bus_ids;
    {
        std::lock_guard guard(page_listeners_lock_);
        auto [first, last] = window_groups(window_label);
        for (auto it = first; it != last; ++it) {
            bus_ids.push_back(it->second->bus_id);
            // Each listener id is erased as well, so a later unlisten of it finds nothing.
            for (const auto& [id, handler] : it->second->handlers) page_listeners_.erase(id);
        }
        page_listener_groups_.erase(first, last);
    }
    // As in unlisten, bus listeners are removed outside page_listeners_lock_, which the bus
    // callbacks themselves take.
    for (auto id : bus_ids) app_.events().unlisten(id);
}

}  // namespace quorel::shell
