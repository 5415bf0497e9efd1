// The application's command handler: show_native_notification delivers exactly its title and
// body texts and answers once (resolved, or the delivery's error text); an argument that is
// missing or not a text is refused with the shell's exact text and nothing is delivered;
// desktop_ping answers its fixed value; other names are left to the shell, unanswered.
//
// Input: a byte choosing the command, a byte choosing whether the delivery fails, then the
// arguments as JSON text.
#include "recording.hpp"
#include "shell/async_runtime.hpp"

using namespace quorel;

namespace {

constexpr std::string_view notify = "show_native_notification";

// The shell's text for an argument that cannot be used, or nothing when it is a text.
std::optional<std::string> argument_problem(const shell::Json& args, const std::string& name) {
    const std::string head = "invalid args `" + name + "` for command `" + std::string(notify) + "`: ";
    if (!args.is_object() || !args.contains(name))
        return head + "command " + std::string(notify) + " missing required key " + name;
    if (!args[name].is_string())
        return head + "[json.exception.type_error.302] type must be string, but is " + args[name].type_name();
    return std::nullopt;
}

}  // namespace

// Built before the first input, so its cost is not timed as part of one.
shell::AsyncRuntime* the_runtime = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    the_runtime = new shell::AsyncRuntime(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    shell::AsyncRuntime& runtime = *the_runtime;
    if (size < 2) return 0;
    auto args = shell::Json::parse(fuzz::as_text(data + 2, size - 2), nullptr, false);
    if (args.is_discarded()) return 0;
    const std::string names[] = {std::string(notify), "desktop_ping", "show_native_notification ", ""};
    const std::string& command = names[data[0] % 4];
    const std::optional<std::string> failure =
        data[1] & 1 ? std::optional<std::string>("Could not deliver notification: " + std::to_string(data[1]))
                    : std::nullopt;

    fuzz::Recorder recorder;
    shell::Invocation invocation{command, args, recorder.reply(), {}};
    const bool taken = dispatch_command(invocation, runtime, recorder.deliver(failure));

    if (command == "desktop_ping") {
        fuzz::check(taken, "desktop_ping is taken");
        recorder.wait_for(0, 1);
        const auto answers = recorder.answers();
        fuzz::check(answers.size() == 1 && answers[0].ok, "desktop_ping resolves once");
        fuzz::check(fuzz::shown(answers[0].value) == R"({"app":"quorel-erp","ok":true,"version":"1.0.0"})",
                    "desktop_ping's value", fuzz::shown(answers[0].value));
        return 0;
    }
    if (command != notify) {
        fuzz::check(!taken && !invocation.reply.answered(), "other names are left to the shell");
        invocation.reply = shell::Reply();  // the shell would answer it; nothing to record here
        return 0;
    }
    fuzz::check(taken, "show_native_notification is taken");
    const auto problem = argument_problem(args, "title") ? argument_problem(args, "title") : argument_problem(args, "body");
    recorder.wait_for(problem ? 0 : 1, 1);
    const auto answers = recorder.answers();
    const auto deliveries = recorder.deliveries();
    fuzz::check(answers.size() == 1, "one answer per call");
    if (problem) {
        fuzz::check(deliveries.empty(), "nothing delivered for unusable arguments");
        fuzz::check(!answers[0].ok && answers[0].value == *problem, "the argument refusal text", fuzz::shown(answers[0].value));
        return 0;
    }
    fuzz::check(deliveries.size() == 1, "one delivery per call");
    fuzz::check(deliveries[0].title == args["title"].get<std::string>(), "the exact title");
    fuzz::check(deliveries[0].body == args["body"].get<std::string>(), "the exact body");
    if (failure)
        fuzz::check(!answers[0].ok && answers[0].value == *failure, "the delivery's error text", fuzz::shown(answers[0].value));
    else
        fuzz::check(answers[0].ok && answers[0].value.is_null(), "resolved with no value", fuzz::shown(answers[0].value));
    return 0;
}
