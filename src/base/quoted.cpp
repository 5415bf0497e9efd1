#include "base/log.hpp"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorel::log {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Characters that would be invisible, ambiguous or able to break the line are escaped.
bool needs_code_point_escape(UChar32 c) {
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
            // Combining marks and other grapheme extenders are escaped, because they would attach
            // to the quote or the character before them.
            return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

void append_code_point_escape(std::string& out, UChar32 c) {
    char digits[8];
    int count = 0;
    auto value = static_cast<std::uint32_t>(c);
    // Digits are collected least significant first and written back in reverse; do-while makes a
    // zero value give "0".
    do {
        digits[count++] = hex_digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    out.append("\\u{");
    while (count > 0) out.push_back(digits[--count]);
    out.push_back('}');
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::uint8_t byte = bytes[i];
        // DEL (0x7f) misses this fast path and is escaped below as a control character.
        if (byte >= 0x20 && byte < 0x7f) {
            if (byte == '"' || byte == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        const std::int32_t start = i;
        UChar32 c = 0;
        // Advances i past the sequence; on ill-formed bytes it sets c negative.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Not UTF-8: each byte of the ill-formed sequence shows as \xhh, so nothing is lost
            // and the line stays valid text.
            for (std::int32_t b = start; b < i; ++b) {
                out.append("\\x");
                out.push_back(hex_digits[bytes[b] >> 4]);
                out.push_back(hex_digits[bytes[b] & 0xf]);
            }
            continue;
        }
        switch (c) {
            case '\t': out.append("\\t"); continue;
            case '\r': out.append("\\r"); continue;
            case '\n': out.append("\\n"); continue;
            case '\0': out.append("\\0"); continue;
            default: break;
        }
        if (needs_code_point_escape(c)) {
            append_code_point_escape(out, c);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace quorel::log
