// The quoted form of log lines: reading the escapes back gives the original bytes, and a
// character is escaped exactly when it is in one of the listed kinds (controls, format
// characters, surrogates, private use, unassigned, line and paragraph separators, spaces
// other than U+0020, combining marks), besides '"' and '\' and the bytes that are not UTF-8.
#include "check.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

using namespace quorel;

namespace {

// Uses the ICU general category of the code point, with the grapheme-extend property (combining
// marks among them) as the fallback. For example, U+00A0 is a space separator other than ' ', so
// it counts, while 'A' reaches the default branch and does not.
bool listed_kind(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != ' ';
        default:
            return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

// Accepts lowercase digits only, so an escape written as "\xFF" yields -1 and fails its check.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void append_utf8(std::string& out, UChar32 c) {
    std::uint8_t buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, c, error);
    fuzz::check(!error, "escaped value is a code point");
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

// Quotes the input, then walks the inner text and undoes each escape to rebuild the bytes,
// checking as it goes that each escape was needed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::string quoted = log::quoted(text);
    fuzz::check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quotes around", quoted);
    fuzz::check(utf8::is_valid(quoted), "the quoted form is UTF-8", quoted);

    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    std::string original;
    std::size_t i = 0;
    // Each pass consumes either one character shown as itself or one escape. The UTF-8 check above
    // means decode always returns a nonzero length here, so the loop always advances.
    while (i < inner.size()) {
        if (inner[i] != '\\') {
            // A character shown as itself: never one of the listed kinds, never '"'.
            const auto sequence = utf8::decode(inner, i);
            const auto c = static_cast<UChar32>(sequence.code_point);
            fuzz::check(c != '"' && !listed_kind(c), "character shown as itself is not one to escape", quoted);
            // Copies the character's own bytes instead of re-encoding its code point, which keeps
            // the rebuilt text byte-exact.
            original.append(inner.substr(i, sequence.length));
            i += sequence.length;
            continue;
        }
        fuzz::check(i + 1 < inner.size(), "escape is complete", quoted);
        const char kind = inner[i + 1];
        i += 2;
        switch (kind) {
            case '"': original += '"'; continue;
            case '\\': original += '\\'; continue;
            case 't': original += '\t'; continue;
            case 'r': original += '\r'; continue;
            case 'n': original += '\n'; continue;
            case '0': original += '\0'; continue;
            case 'x': {
                fuzz::check(i + 2 <= inner.size(), "\\x has two digits", quoted);
                const int high = hex_value(inner[i]), low = hex_value(inner[i + 1]);
                fuzz::check(high >= 0 && low >= 0, "\\x has two hex digits", quoted);
                // Only bytes that start no well-formed sequence are shown as bytes.
                fuzz::check(utf8::decode(text, original.size()).length == 0, "\\x only for bytes that are not UTF-8",
                            quoted);
                // original.size() is the offset in text that this byte stands for, so the check
                // above looks at the input at that same spot. For example, "\xff" gives 15*16+15 =
                // 255.
                original += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
            case 'u': {
                fuzz::check(i < inner.size() && inner[i] == '{', "\\u{", quoted);
                const auto close = inner.find('}', i);
                fuzz::check(close != std::string_view::npos && close > i + 1 && close - i - 1 <= 6, "\\u{hex}", quoted);
                UChar32 c = 0;
                for (std::size_t d = i + 1; d < close; ++d) {
                    const int digit = hex_value(inner[d]);
                    fuzz::check(digit >= 0, "\\u{} holds hex digits", quoted);
                    c = c * 16 + digit;
                }
                // Tab, CR, LF and NUL have short escapes, so they must never appear in this long
                // form.
                fuzz::check(listed_kind(c) && c != '\t' && c != '\r' && c != '\n' && c != 0,
                            "\\u{} only for the listed kinds without a short escape", quoted);
                append_utf8(original, c);
                i = close + 1;
                continue;
            }
            default:
                fuzz::check(false, "known escape", quoted);
        }
    }
    fuzz::check(original == text, "escapes read back as the original bytes", quoted);
    return 0;
}
