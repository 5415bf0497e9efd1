// Version parsing: a parsed version prints back as exactly its text (the grammar has one
// spelling per version), and an error points inside the text.
#include "check.hpp"
#include "context/semver.hpp"

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto version = context::parse_semver(text);
    if (!version) {
        fuzz::check(version.error().position <= text.size(), "error position inside the text");
        fuzz::check(!version.error().message.empty(), "error has a message");
        return 0;
    }
    const std::string printed = context::to_string(*version);
    fuzz::check(printed == text, "prints back as its text", printed);
    const auto again = context::parse_semver(printed);
    fuzz::check(again && *again == *version, "printed form parses to the same version");
    return 0;
}
