// The process-wide sender binding and the bundle identity it sets. A binding happens once per process,
// so every case runs in a fresh process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "notification/delivery_paths.hpp"
#include "notification/notification.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quorel::notification;

namespace {

// Runs `body` in a fresh process; it returns an empty text when all was as expected, else what was not.
void expect_in_fresh_process(const std::function<std::string()>& body) {
    // The threadsafe style makes Google Test start the test binary again and run only this test in
    // the child, so the child begins with no sender binding from earlier cases.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [&] {
        const std::string mismatch = body();
        // The mismatch text goes to stderr so that Google Test prints it when the child fails.
        // std::_Exit skips static destructors and atexit handlers, so the exit code depends only
        // on whether the text is empty.
        std::cerr << mismatch << std::flush;
        std::_Exit(mismatch.empty() ? 0 : 1);
    };
    // The empty pattern matches any stderr output, so the result rests on the exit code alone: 0
    // when body returned no text.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// Returns an empty text on a match, so the results of several checks can be joined with +=. For
// example, compare("after", "x", "y") gives "after: got [x], want [y]\n".
std::string compare(const std::string& what, const std::string& got, const std::string& want) {
    return got == want ? std::string() : what + ": got [" + got + "], want [" + want + "]\n";
}

// A DeliveryResult tests true on success, so a success becomes the word "success" and can be
// compared like an error text.
std::string error_of(const DeliveryResult& result) { return result ? "success" : result.error(); }

// The refusal text expected when binding 'com.quorel.erp' finds no installed application and the
// identity falls back to Terminal.
const std::string not_bound =
    "Could not set application 'com.quorel.erp', using default \"com.apple.Terminal\"";

// Binds through the process binding, where no application is ever installed.
class NothingInstalled : public NotificationFacilities {
public:
    // Keeps what bind_desktop_application returned, as "success" or its error text, because the
    // delivery path calls it itself and the test cannot see the result otherwise.
    std::string desktop_bind_error;
    std::vector<std::string> sent;
    DeliveryResult bind_sender_application(const std::string& id) override {
        // The predicate answers that no application is installed, so this binding always fails.
        return bind_process_application(id, [](const std::string&) { return false; });
    }
    // Reports success without delivering anything, so only the binding can make a delivery fail.
    DeliveryResult send_to_notification_center(std::string_view, std::string_view) override { return {}; }
    DeliveryResult bind_desktop_application(const std::string& id) override {
        // Here the predicate answers that every application is installed, so any refusal can only
        // come from a binding made earlier in the process.
        DeliveryResult bound = bind_process_application(id, [](const std::string&) { return true; });
        desktop_bind_error = error_of(bound);
        return bound;
    }
    DeliveryResult show_desktop_notification(std::string_view, std::string_view, std::string_view) override {
        return {};
    }
};

TEST(BundleIdentity, FailedBindingMakesTheProcessReportTerminal) {
    expect_in_fresh_process([] {
        // Before any binding, the process reports the application's own id.
        std::string mismatch = compare("before", macos_bundle_id(), "com.quorel.erp");
        const quorel::test::TempDir temp_dir("quorel-identity");
        const fs::path& dir = temp_dir.path();
        NothingInstalled facilities;
        NotificationCenterApp center_app;
        DeliveryEnvironment env{.terminal_notifier_candidates = {dir / "terminal-notifier"},
                                .osascript = dir / "osascript",
                                .facilities = &facilities,
                                .center_app = &center_app};

        // No tool file exists yet in dir when this runs, and the delivery is still expected to
        // report success.
        const DeliveryResult first = deliver_notification("T", "B", env);
        mismatch += compare("first delivery", error_of(first), "success");
        // The failed binding in the first delivery left the process reporting the Terminal
        // identity.
        mismatch += compare("after", macos_bundle_id(), "com.apple.Terminal");
        // Binding again through the center path still fails, and the error text is prefixed with
        // the call and the id it tried.
        mismatch += compare("center", error_of(notify_via_notification_center("T", "B", facilities, center_app)),
                            "bind_sender_application(com.quorel.erp): " + not_bound);
        // The desktop notifier binds with the new identity and is refused as a repeat.
        mismatch += compare("desktop bind", facilities.desktop_bind_error,
                            "Application 'com.apple.Terminal' can only be set once.");

        // terminal-notifier now gets the new identity as its sender.
        std::ofstream(dir / "terminal-notifier") << "#!/bin/sh\nprintf '%s\\n' \"$8\" > \"$0.sender\"\n";
        // Owner permissions make the script runnable. It writes its eighth argument to
        // "<path>.sender", which is where the test expects the sender id in the tool's argument
        // list.
        fs::permissions(dir / "terminal-notifier", fs::perms::owner_all);
        mismatch += compare("second delivery", error_of(deliver_notification("T", "B", env)), "success");
        std::string sender;
        // Reads the single line that the script wrote.
        std::getline(std::ifstream(dir / "terminal-notifier.sender"), sender);
        mismatch += compare("sender", sender, "com.apple.Terminal");
        return mismatch;
    });
}

// The Linux sender binding: a desktop entry "<id>.desktop" in the XDG application directories.
TEST(LinuxSenderBinding, SucceedsOnlyForAnInstalledDesktopEntry) {
    // Each row gives an id to bind, the desktop file to create, whether XDG_DATA_HOME is set, the
    // expected bind text, and the identity the process should report afterwards.
    const struct {
        std::string name;
        std::string id;
        std::string entry;  // relative to the temporary directory; empty: none
        bool data_home_set;
        std::string result;
        std::string identity;
    } cases[] = {
        {"in XDG_DATA_HOME", "com.quorel.erp", "home/applications/com.quorel.erp.desktop", true, "success",
         "com.quorel.erp"},
        {"in the second data dir", "com.quorel.erp", "dirs2/applications/com.quorel.erp.desktop", true, "success",
         "com.quorel.erp"},
        {"under HOME when XDG_DATA_HOME is unset", "com.quorel.erp",
         "user/.local/share/applications/com.quorel.erp.desktop", false, "success", "com.quorel.erp"},
        {"nowhere", "com.quorel.erp", "", true, not_bound, "com.apple.Terminal"},
        {"id stepping out of the folder", "../evil", "home/evil.desktop", true,
         "Could not set application '../evil', using default \"com.apple.Terminal\"", "com.apple.Terminal"},
        {"id naming a subfolder", "sub/x", "home/applications/sub/x.desktop", true,
         "Could not set application 'sub/x', using default \"com.apple.Terminal\"", "com.apple.Terminal"},
    };
    // Each case binds the sender once, so each one needs a process of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_in_fresh_process([&] {
            const quorel::test::TempDir temp_dir("quorel-identity");
            const fs::path& dir = temp_dir.path();
            // An empty entry leaves no desktop file at all, which the "nowhere" case relies on.
            if (!c.entry.empty()) {
                fs::create_directories((dir / c.entry).parent_path());
                std::ofstream(dir / c.entry) << "[Desktop Entry]\nType=Application\nName=Quorel ERP\n";
            }
            // When XDG_DATA_HOME is unset, the entry is found under HOME/.local/share (the third
            // case). XDG_DATA_DIRS lists dirs1, a relative entry and then dirs2, so the second
            // case passes only if the lookup goes on past the first two.
            if (c.data_home_set) {
                ::setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
            } else {
                ::unsetenv("XDG_DATA_HOME");
            }
            ::setenv("HOME", (dir / "user").c_str(), 1);
            ::setenv("XDG_DATA_DIRS", ((dir / "dirs1").string() + ":relative:" + (dir / "dirs2").string()).c_str(), 1);

            // Uses the real system facilities, not a stub.
            NotificationFacilities& facilities = *system_delivery_environment().facilities;
            // For "../evil", the file the id would point to, home/applications/../evil.desktop,
            // exists as home/evil.desktop and is still refused. "sub/x" is refused in the same
            // way.
            std::string mismatch = compare("binding", error_of(facilities.bind_sender_application(c.id)), c.result);
            mismatch += compare("identity", macos_bundle_id(), c.identity);
            // Any second binding is refused, even with a different id through the desktop path,
            // and it leaves the identity unchanged.
            mismatch += compare("repeat", error_of(facilities.bind_desktop_application("other")),
                                "Application 'other' can only be set once.");
            mismatch += compare("identity after repeat", macos_bundle_id(), c.identity);
            return mismatch;
        });
    }
}

}  // namespace
