/*
 * Carries out each delivery path and the thread helpers the chain runs them on. Terminal-notifier
 * and osascript start outside programs through ChildProcess and turn a wait status or the error
 * output into the error text. The notification-center path binds the sender once through a shared
 * NotificationCenterApp cell, then sends. The desktop notifier binds again, ignores that outcome,
 * then shows on an inner thread of its own. run_on_thread joins its thread before it returns,
 * which is what lets all this work borrow the caller's string views.
 */
#include "notification/delivery_paths.hpp"
#include "base/utf8.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "notification/child_process.hpp"
#include "notification/text.hpp"

namespace quorel::notification {

namespace {
// Passed as the application name to show_desktop_notification.
constexpr std::string_view product_name = "Quorel ERP";
}

NotificationCenterApp& notification_center_app() {
    // A function-local static is initialised once, even when first calls race, as the language
    // guarantees. Every caller gets the same cell and so the same binding outcome.
    static NotificationCenterApp cell;
    return cell;
}

std::expected<DeliveryResult, std::string> run_on_thread(std::function<DeliveryResult()> work) {
    // Written by the helper thread and read only after join, so it needs no lock.
    DeliveryResult result;
    try {
        // The std::thread constructor throws std::system_error when the system cannot start a
        // thread; that is the only failure caught here.
        std::thread helper([&result, &work] { result = work(); });
        helper.join();
    } catch (const std::system_error& refused) {
        // The error code's number is turned into "<description> (os error N)".
        return std::unexpected(system_error_text(refused.code().value()));
    }
    return result;
}

DeliveryResult run_on_helper_thread(std::string_view label, std::function<DeliveryResult()> work) {
    auto finished = run_on_thread(std::move(work));
    // For example, a refused thread with the label "osascript" gives "osascript thread:
    // <description> (os error N)".
    if (!finished) return std::unexpected(std::string(label) + " thread: " + finished.error());
    return *std::move(finished);
}

DeliveryResult notify_via_terminal_notifier(std::string_view title, std::string_view body,
                                            const std::optional<std::filesystem::path>& app_bundle,
                                            const DeliveryEnvironment& env) {
    // The tool is looked up again rather than taken from the caller, so the function works on its
    // own and fails with "not installed" when no candidate is found.
    const auto tool = find_terminal_notifier(env.terminal_notifier_candidates);
    if (!tool) return std::unexpected("terminal-notifier not installed");
    // The app bundle's path when one was found, else the bundle identifier.
    const std::string sender = app_bundle ? app_bundle->string() : macos_bundle_id();

    auto child = ChildProcess::spawn(
        *tool, {tool->string(), "-title", std::string(title), "-message", std::string(body), "-sound", "default",
                "-sender", sender});
    if (!child) return std::unexpected("terminal-notifier: " + child.error());
    const auto status = child->wait();
    if (!status) return std::unexpected("terminal-notifier: " + status.error());
    // Any other status is an error; exit code 1, for example, gives "terminal-notifier failed
    // (status exit status: 1)".
    if (exited_successfully(*status)) return {};
    return std::unexpected("terminal-notifier failed (status " + status_text(*status) + ")");
}

DeliveryResult init_notification_center_app(const std::string& bundle_id, NotificationFacilities& facilities) {
    log::line("macOS bundle id: " + bundle_id);
    // On failure, the error names the step, e.g. "bind_sender_application(<id>): <reason>".
    DeliveryResult bound = facilities.bind_sender_application(bundle_id);
    if (!bound) return std::unexpected("bind_sender_application(" + bundle_id + "): " + bound.error());
    return {};
}

DeliveryResult notify_via_notification_center(std::string_view title, std::string_view body,
                                              NotificationFacilities& facilities, NotificationCenterApp& center_app) {
    // Only the first call runs the lambda; later calls get the stored outcome, even when they pass
    // other facilities. A failed first binding therefore fails every later attempt made through
    // this cell.
    const DeliveryResult& binding =
        center_app.get_or_init([&] { return init_notification_center_app(macos_bundle_id(), facilities); });
    // The stored error is copied into a new result; the cell keeps its own.
    if (!binding) return std::unexpected(binding.error());
    DeliveryResult sent = facilities.send_to_notification_center(title, body);
    if (!sent) return std::unexpected("notification-center send: " + sent.error());
    return {};
}

// Traced: He said "a\b", then CR LF, then ok, becomes "He said \"a\\b\" ok". The reserve covers
// the two quotes only; escapes can grow the string past it.
std::string applescript_quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '\n': quoted.push_back(' '); break;
            case '\r': break;
            case '"': quoted.append("\\\""); break;
            case '\\': quoted.append("\\\\"); break;
            default: quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

DeliveryResult notify_via_osascript(std::string_view title, std::string_view body,
                                    const std::filesystem::path& osascript) {
    // Title T and body B give: display notification "B" with title "T" sound name "default".
    const std::string script = "display notification " + applescript_quote(body) + " with title " +
                               applescript_quote(title) + " sound name \"default\"";

    // Both pipes are opened before the spawn. If the second fails, the first one's descriptors are
    // closed by FileDescriptor's destructor.
    auto out = open_pipe();
    if (!out) return std::unexpected("osascript spawn: " + out.error());
    auto err = open_pipe();
    if (!err) return std::unexpected("osascript spawn: " + err.error());

    // Standard input is the null device, so the child reads no input of ours.
    auto child = ChildProcess::spawn(osascript, {osascript.string(), "-e", script},
                                     {ChildStream::null_device(), ChildStream::to(out->write), ChildStream::to(err->write)});
    // Our copies of the write ends must go, or the reads below never see the end.
    out->write.close();
    err->write.close();
    if (!child) return std::unexpected("osascript spawn: " + child.error());

    // Standard output is emptied too, so a child that fills it cannot block before closing stderr.
    std::string error_output = read_to_end(err->read, &out->read);
    // Error output that is not valid UTF-8 is dropped whole, so the error falls back to the status
    // text.
    if (!utf8::is_valid(error_output)) error_output.clear();

    // The child is waited for only after its pipes are drained, so it is never waited on while
    // blocked writing to a full pipe.
    const auto status = child->wait();
    if (!status) return std::unexpected("osascript wait: " + status.error());
    if (exited_successfully(*status)) return {};
    // Error output of white space only counts as none; a lone line feed, for example, gives the
    // status text instead.
    const std::string_view message = trim_white_space(error_output);
    if (!message.empty()) return std::unexpected("osascript: " + std::string(message));
    return std::unexpected("osascript failed (status " + status_text(*status) + ")");
}

DeliveryResult send_desktop_notification(const std::string& bundle_id, std::string_view title,
                                         std::string_view body, NotificationFacilities& facilities) {
    // Always refused as a repeat after the notification-center path; only the attempt matters.
    (void)facilities.bind_desktop_application(bundle_id);
    // The show's result is returned unprefixed; notify_via_desktop_notifier adds
    // "desktop-notifier: ".
    return facilities.show_desktop_notification(title, body, product_name);
}

DeliveryResult notify_via_desktop_notifier(std::string_view title, std::string_view body,
                                           NotificationFacilities& facilities) {
    // Lives in this frame; the inner thread borrows it by reference.
    const std::string bundle_id = macos_bundle_id();
    // The inner thread is waited for at once: it borrows the texts.
    auto finished = run_on_thread([&bundle_id, title, body, &facilities] {
        return send_desktop_notification(bundle_id, title, body, facilities);
    });
    // Two layers of failure: a refused inner thread gives "desktop-notifier thread: …", and a
    // failed show gives "desktop-notifier: …". In the chain, this already runs on a helper thread,
    // so the show runs two threads deep.
    if (!finished) return std::unexpected("desktop-notifier thread: " + finished.error());
    if (!*finished) return std::unexpected("desktop-notifier: " + finished->error());
    return {};
}

}  // namespace quorel::notification
