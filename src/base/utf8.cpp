/*
 * Strict UTF-8 decoding: decode reads one sequence at a position and returns length 0 for anything
 * ill-formed. is_valid and lossy both build on it, one by refusing and the other by replacing.
 */
#include "base/utf8.hpp"

namespace quorel::utf8 {

Sequence decode(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    // 0xC0 and 0xC1 are left out as lead bytes because they can only start overlong two-byte
    // forms; leads above 0xF4 would start values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, smallest = 0x10000;
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text is ill-formed.
    if (s.size() - i < length) return {0, 0};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0u) != 0x80u) return {0, 0};
        code = (code << 6) | (next & 0x3Fu);
    }
    // smallest catches overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
    return {code, length};
}

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = decode(s, i).length;
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = decode(bytes, i).length;
        if (length == 0) {
            out += "\uFFFD";
            // Moving one byte at a time gives each bad byte its own U+FFFD; a trailing E2 82
            // becomes two replacement characters.
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace quorel::utf8
