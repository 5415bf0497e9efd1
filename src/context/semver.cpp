/*
 * Parses and prints semantic version strings. parse_semver runs a one-pass Parser over the text:
 * three decimal numbers joined by dots, then an optional '-' pre-release list and an optional '+'
 * build list, and then it requires the end of the input. The first problem stops the parse, and
 * the SemVerError it returns holds the byte offset where that problem starts and a message.
 * to_string rebuilds the text from the fields, and because parsing rejects leading zeros and keeps
 * both identifier lists as raw text, it gives back exactly the text that was parsed.
 */
#include "context/semver.hpp"

#include <cstdio>
#include <limits>

namespace quorel::context {
namespace {

// Appends each part in order through a fold expression; each part must be something
// std::string::append accepts.
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string text;
    (text.append(parts), ...);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Printable non-space ASCII is quoted as a character; anything else, including a space and every
// byte of 0x80 or above, is written in hex, so a space becomes "byte 0x20".
std::string describe(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f) return std::string("character '") + c + "'";
    char hex[16];
    std::snprintf(hex, sizeof hex, "byte 0x%02x", byte);
    return hex;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Fields are filled only after a part parses, and any failure returns at once, so a partly
    // filled SemVer is never returned.
    std::expected<SemVer, SemVerError> parse() {
        if (text_.empty()) return fail("empty version text");
        SemVer version;
        if (auto n = number("major"); n) version.major = *n; else return std::unexpected(n.error());
        if (auto dot = expect_dot("major"); !dot) return std::unexpected(dot.error());
        if (auto n = number("minor"); n) version.minor = *n; else return std::unexpected(n.error());
        if (auto dot = expect_dot("minor"); !dot) return std::unexpected(dot.error());
        if (auto n = number("patch"); n) version.patch = *n; else return std::unexpected(n.error());

        // Either suffix may be missing: "1.2.3+b" skips the pre-release branch and goes straight
        // to the build metadata.
        if (at_end()) return version;
        if (peek() == '-') {
            ++pos_;
            auto part = identifiers("pre-release identifier", true);
            if (!part) return std::unexpected(part.error());
            version.pre_release = *part;
        }
        if (!at_end() && peek() == '+') {
            ++pos_;
            auto part = identifiers("build metadata", false);
            if (!part) return std::unexpected(part.error());
            version.build = *part;
        }
        // For example, "1.2.3 " fails at position 5 with "unexpected byte 0x20 after the version".
        if (!at_end()) return fail("unexpected " + describe(peek()) + " after the version");
        return version;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    std::unexpected<SemVerError> fail(std::string message) const {
        return std::unexpected(SemVerError{pos_, std::move(message)});
    }

    // A number must begin with a digit at the current position. The overflow test comes before the
    // multiplication: value*10+digit fits in 64 bits exactly when value <= (max-digit)/10. On
    // overflow or a leading zero, pos_ goes back to start, so the error points at the number's
    // first digit.
    std::expected<std::uint64_t, SemVerError> number(std::string_view part) {
        if (at_end()) return fail(cat("unexpected end of input while parsing ", part, " version number"));
        if (!is_digit(peek())) {
            return fail(cat("unexpected ", describe(peek()), " while parsing ", part, " version number"));
        }
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        while (!at_end() && is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            if (value > (max - digit) / 10) {
                pos_ = start;
                return fail(cat(part, " version number does not fit in 64 bits"));
            }
            value = value * 10 + digit;
            ++pos_;
        }
        // Checked only after the whole run of digits is read, so "0" is accepted while "01" or
        // "00" fails at the number's start.
        if (text_[start] == '0' && pos_ - start > 1) {
            pos_ = start;
            return fail(cat("invalid leading zero in ", part, " version number"));
        }
        return value;
    }

    std::expected<void, SemVerError> expect_dot(std::string_view after) {
        if (at_end()) return fail(cat("unexpected end of input after ", after, " version number, expected '.'"));
        if (peek() != '.') {
            return fail(cat("unexpected ", describe(peek()), " after ", after, " version number, expected '.'"));
        }
        ++pos_;
        return {};
    }

    // Dot-separated identifiers up to '+' (pre-release) or the end.
    std::expected<std::string, SemVerError> identifiers(std::string_view what, bool pre_release) {
        const std::size_t start = pos_;
        for (;;) {
            const std::size_t id_start = pos_;
            bool numeric = true;
            while (!at_end() && is_identifier_char(peek())) {
                numeric = numeric && is_digit(peek());
                ++pos_;
            }
            // Tells a stray character apart from a gap: "1.0.0-a..b" reports an empty identifier,
            // "1.0.0-a.!" reports the unexpected '!', and "1.0.0-" reports an empty identifier.
            if (pos_ == id_start) {
                if (!at_end() && peek() != '.' && !(pre_release && peek() == '+')) {
                    return fail(cat("unexpected ", describe(peek()), " in ", what));
                }
                return fail(cat("empty identifier in ", what));
            }
            // For example, "1.0.0-rc.01" fails at position 9, the start of "01".
            if (pre_release && numeric && text_[id_start] == '0' && pos_ - id_start > 1) {
                pos_ = id_start;
                return fail(cat("invalid leading zero in ", what));
            }
            // In build metadata a second '+' is neither an identifier character nor '.', so
            // "1.0.0+a+b" fails at it.
            if (at_end() || (pre_release && peek() == '+')) break;
            if (peek() != '.') return fail(cat("unexpected ", describe(peek()), " in ", what));
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string SemVerError::to_string() const { return message + " at position " + std::to_string(position); }

std::expected<SemVer, SemVerError> parse_semver(std::string_view text) { return Parser(text).parse(); }

std::string to_string(const SemVer& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

}  // namespace quorel::context
