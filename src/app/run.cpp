/*
 * Builds the app context on its own pthread with a chosen stack size and joins it, then assembles
 * the shell app with its plugin, command handler and setup hook and runs the event loop. The
 * context job lives on the caller's stack, and joining before returning keeps the thread's pointer
 * to it valid.
 */
#include "app/run.hpp"

#include "app/commands.hpp"
#include "context/embedded.hpp"
#include "app/setup.hpp"
#include "shell/app.hpp"
#include "shell/fatal.hpp"
#include "shell/shell_plugin.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>
#include <string>

namespace quorel {

namespace {

struct ContextJob {
    context::EmbeddedAssets assets;
    std::optional<context::AppContext> context;
};

void* context_thread_main(void* data) {
    // The OS keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), std::string("generated context creation").substr(0, 15).c_str());
    auto* job = static_cast<ContextJob*>(data);
    // The result is stored in the job so the creating thread can move it out after the join.
    job->context.emplace(context::app_context_entry(std::move(job->assets)));
    return nullptr;
}

}  // namespace

context::AppContext create_app_context(context::EmbeddedAssets assets, std::size_t stack_size) {
    ContextJob job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attributes, context_thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        shell::fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) + " (os error " +
                     std::to_string(rc) + ")");
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

void run_desktop_app() {
    shell::Builder builder;
    builder.plugin(shell::make_shell_plugin());
    builder.invoke_handler([](shell::Invocation& invocation) { return dispatch_command(invocation); });
    builder.setup(setup_desktop_shell);

    // The context is made before build, which takes it by move.
    context::AppContext context = create_app_context(context::embedded_assets());

    auto app = builder.build(std::move(context));
    if (!app) shell::fatal(std::string(start_failure_text) + ": " + app.error());
    app->run([](shell::App&, shell::RunEvent) {});
}

}  // namespace quorel
