#include "shell/shell_plugin.hpp"

#include "shell/backend.hpp"
#include "shell/core_families.hpp"

#include <memory>
#include <regex>

namespace quorel::shell {

bool is_allowed_open_target(std::string_view target) {
    static const std::regex pattern(open_target_pattern.begin(), open_target_pattern.end(), std::regex::ECMAScript);
    return std::regex_search(target.begin(), target.end(), pattern);
}

namespace {

class ShellPlugin final : public Plugin {
public:
    std::string_view name() const override { return "shell"; }

    bool handle(App& app, Invocation& invocation) override {
        if (invocation.command != "open") {
            invocation.reply.reject(not_provided_text("plugin:shell|" + invocation.command));
            return true;
        }
        auto target = invocation.string_arg("path");
        if (!target) {
            invocation.reply.reject(target.error());
            return true;
        }
        if (invocation.args.contains("with") && !invocation.args["with"].is_null()) {
            invocation.reply.reject(std::string("choosing the program to open with is not provided by this shell"));
            return true;
        }
        if (!is_allowed_open_target(*target)) {
            invocation.reply.reject("the open target does not match " + std::string(open_target_pattern));
            return true;
        }
        // The desktop's handler is started from the main thread; the target is one URI argument.
        auto reply = std::make_shared<Reply>(std::move(invocation.reply));
        app.backend().post_to_main([self = app.borrow(), uri = std::move(*target), reply]() mutable {
            auto opened = self.backend().open_uri(uri);
            if (opened) reply->resolve(nullptr);
            else reply->reject(opened.error());
        });
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace quorel::shell
