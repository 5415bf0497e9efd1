// The native-notification event: a payload that is JSON gives exactly one delivery with the
// payload's title and body texts (their defaults when missing or not texts); any other
// payload, one with a NUL byte included, gives none.
#include "app/notification_event.hpp"
#include "recording.hpp"

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(fuzz::as_text(data, size));
    fuzz::Recorder recorder;
    handle_native_notification_event(shell::Event{"native-notification", payload}, recorder.deliver());

    // Page JSON: no NUL byte (the JSON library would stop there), nesting within the bound.
    const auto parsed = shell::parse_page_json(payload);
    if (!parsed) {
        fuzz::check(recorder.deliveries().empty(), "no delivery for a payload that is not JSON");
        return 0;
    }
    const shell::Json& json = *parsed;
    auto text_or = [&](const char* name, std::string fallback) {
        if (json.is_object() && json.contains(name) && json[name].is_string()) return json[name].get<std::string>();
        return fallback;
    };
    recorder.wait_for(1, 0);
    const auto deliveries = recorder.deliveries();
    fuzz::check(deliveries.size() == 1, "one delivery per event");
    fuzz::check(deliveries[0].title == text_or("title", "Quorel ERP"), "the payload's title", deliveries[0].title);
    fuzz::check(deliveries[0].body == text_or("body", " "), "the payload's body", deliveries[0].body);
    return 0;
}
