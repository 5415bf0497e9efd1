// The bundle identity of the process, the enclosing app bundle and the terminal-notifier lookup.
#include "base/utf8.hpp"
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "notification/notification.hpp"
#include "notification/text.hpp"

namespace quorel::notification {

namespace {

// Returned by macos_bundle_id only while no binding has been attempted.
constexpr std::string_view default_bundle_id = "com.quorel.erp";
// Stored as the identity when the first binding's `known` check rejects the requested identifier.
constexpr std::string_view unbound_fallback_id = "com.apple.Terminal";

// Set once by the first binding of the process, never changed after.
struct BundleIdentity {
    std::mutex lock;
    // Turns true at the first binding attempt, even a failed one, so every later attempt is
    // refused and `known` is never asked again.
    bool bound = false;
    std::string identifier;
};

// A function-local static: built on first use, with initialization the language makes safe across
// threads.
BundleIdentity& bundle_identity() {
    static BundleIdentity identity;
    return identity;
}

}  // namespace

std::string macos_bundle_id() {
    BundleIdentity& identity = bundle_identity();
    std::lock_guard guard(identity.lock);
    if (!identity.bound) return std::string(default_bundle_id);
    return identity.identifier;
}

DeliveryResult bind_process_application(const std::string& bundle_id, bool (*known)(const std::string&)) {
    BundleIdentity& identity = bundle_identity();
    std::lock_guard guard(identity.lock);
    if (identity.bound) return std::unexpected("Application '" + bundle_id + "' can only be set once.");
    // Marked bound before `known` is asked, and `known` runs under the lock, so two racing first
    // calls cannot both bind.
    identity.bound = true;
    if (known(bundle_id)) {
        identity.identifier = bundle_id;
        return {};
    }
    identity.identifier = std::string(unbound_fallback_id);
    return std::unexpected("Could not set application '" + bundle_id + "', using default \"" +
                           std::string(unbound_fallback_id) + "\"");
}

std::optional<std::filesystem::path> find_app_bundle() {
    std::error_code error;
    // The link /proc/self/exe names the running executable; an error or an empty result means no
    // bundle.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    return find_app_bundle(executable);
}

// Walks up from the executable's directory at most 12 levels: for
// /x/Quorel.app/Contents/MacOS/quorel it looks at MacOS, then Contents, then returns
// /x/Quorel.app.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable) {
    constexpr int max_directories = 12;
    if (!executable.has_parent_path()) return std::nullopt;
    std::filesystem::path directory = executable.parent_path();
    for (int examined = 0; examined < max_directories; ++examined) {
        // Byte comparison of the last component; ".app" alone counts, a name that is not UTF-8 never.
        const std::string name = directory.filename().native();
        if (name.ends_with(".app") && utf8::is_valid(name)) return directory;
        // Stops at the root, whose parent is itself, or at a relative path with no parent left.
        if (!directory.has_parent_path() || directory.parent_path() == directory) return std::nullopt;
        directory = directory.parent_path();
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> terminal_notifier_locations() {
    // Searched in this order, so the first location wins when both exist.
    return {"/opt/homebrew/bin/terminal-notifier", "/usr/local/bin/terminal-notifier"};
}

std::optional<std::filesystem::path> find_terminal_notifier() {
    return find_terminal_notifier(terminal_notifier_locations());
}

std::optional<std::filesystem::path> find_terminal_notifier(const std::vector<std::filesystem::path>& candidates) {
    for (const std::filesystem::path& candidate : candidates) {
        struct stat status{};
        // Anything stat can reach counts, a directory included; whether it can be run is not
        // checked.
        if (::stat(candidate.c_str(), &status) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace quorel::notification
