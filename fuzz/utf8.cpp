// UTF-8 decoding against ICU: the same well-formed sequences and code points at every
// position, the same validity, and one U+FFFD per byte that starts no sequence.
#include "check.hpp"
#include "base/utf8.hpp"

#include <unicode/utf8.h>

using namespace quorel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto length = static_cast<std::int32_t>(size);
    bool all_valid = true;
    std::string lossy;
    std::int32_t walk = 0;  // start of the next sequence of the lossy walk
    for (std::int32_t i = 0; i < length; ++i) {
        std::int32_t next = i;
        UChar32 c = 0;
        U8_NEXT(data, next, length, c);
        const utf8::Sequence ours = utf8::decode(text, static_cast<std::size_t>(i));
        if (c < 0) {
            fuzz::check(ours.length == 0, "ill-formed for ICU is ill-formed here");
        } else {
            fuzz::check(ours.length == static_cast<std::size_t>(next - i), "same sequence length as ICU");
            fuzz::check(ours.code_point == static_cast<char32_t>(c), "same code point as ICU");
        }
        if (i != walk) continue;
        if (c < 0) {
            all_valid = false;
            lossy += "\xEF\xBF\xBD";
            walk = i + 1;
        } else {
            lossy.append(text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(next - i)));
            walk = next;
        }
    }
    fuzz::check(utf8::is_valid(text) == all_valid, "validity as ICU");
    fuzz::check(utf8::lossy(text) == lossy, "lossy form replaces each bad byte with U+FFFD");
    return 0;
}
