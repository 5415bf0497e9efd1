/*
 * Turns one component's pattern text into a list of parts and renders a part list back as a
 * canonical pattern string or as an anchored regular expression. PatternParser runs the strict
 * tokenizer and then walks the tokens from left to right. Plain characters collect in a pending
 * buffer, which the component's Encoder turns into one fixed-text part whenever a group begins or
 * the loop reaches a non-text token. Group names must be unique, and unnamed groups are numbered
 * from 0. Both generators only read the part list, and both use segment_wildcard_regexp, so one
 * delimiter option gives the same wildcard text on both sides.
 */
#include "context/url_pattern/pattern_parser.hpp"
#include "context/url_pattern/tokenizer.hpp"
#include "context/url_pattern/url_parser.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace quorel::context::url_pattern_impl {

using Error = std::unexpected<std::string>;

// Characters escaped before fixed text goes into a regular expression. '/' is among them, so a
// path separator comes out as "\/".
bool is_regexp_syntax(char c) {
    switch (c) {
        case '.': case '+': case '*': case '?': case '^': case '$': case '{': case '}': case '(': case ')':
        case '[': case ']': case '|': case '/': case '\\':
            return true;
        default:
            return false;
    }
}

// A backslash before every character that the given syntax would read as its own.
void append_escaped(std::string& out, std::string_view s, bool (*is_syntax)(char)) {
    // With is_pattern_syntax, for example, "a+b" becomes "a\+b", while letters and '/' pass
    // through unchanged.
    for (const char c : s) {
        if (is_syntax(c)) out += '\\';
        out += c;
    }
}

std::string escape_syntax(std::string_view s, bool (*is_syntax)(char)) {
    std::string out;
    append_escaped(out, s, is_syntax);
    return out;
}

std::string escape_regexp_string(std::string_view s) { return escape_syntax(s, is_regexp_syntax); }
std::string escape_pattern_string(std::string_view s) { return escape_syntax(s, is_pattern_syntax); }

std::string segment_wildcard_regexp(Options options) {
    // Without a delimiter this is "[^]+?": one or more of any character.
    const std::string_view delimiter = options.delimiter == 0 ? std::string_view() : std::string_view(&options.delimiter, 1);
    // With pathname_options the delimiter '/' is escaped, so this returns "[^\/]+?", which is lazy
    // and never crosses a segment boundary.
    return "[^" + escape_regexp_string(delimiter) + "]+?";
}

// Holds the cursor state for one parse. run() reads tokens_ from index_ onward and moves parts_
// out, and nothing is reset afterwards, so each object serves a single run() call.
class PatternParser {
public:
    PatternParser(std::string_view input, Options options, Encoder encoder)
        : input_(input), options_(options), encode_(encoder) {}

    std::expected<std::vector<Part>, std::string> run() {
        auto tokens = tokenize(input_, TokenizePolicy::strict);
        if (!tokens) return Error(std::move(tokens.error()));
        tokens_ = std::move(*tokens);
        // Reserves about one part per two tokens as a size guess; it has no effect on the result.
        parts_.reserve(tokens_.size() / 2 + 1);
        // The tokenizer always ends the list with an end token. Consuming that token is what lets
        // the loop finish without an error.
        while (index_ < tokens_.size()) {
            // The order matters: a single character directly before a name, regexp or wildcard is
            // held as a candidate prefix for that group.
            const Token* char_token = try_consume(TokenType::character);
            const Token* name_token = try_consume(TokenType::name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard) {
                std::string_view prefix;
                if (char_token) prefix = char_token->value;
                // The prefix is kept only when it is exactly the option prefix character. With
                // pathname options, "/:id" gives a group named "id" with prefix "/", while "-:id"
                // adds "-" to the pending text and gives a group with an empty prefix.
                if (!prefix.empty() && !(prefix.size() == 1 && prefix[0] == options_.prefix)) {
                    pending_.append(prefix);
                    prefix = {};
                }
                // Pending text is flushed before the group is added, so parts keep the order of
                // the text.
                if (!flush_pending()) return Error(std::move(error_));
                const Token* modifier = try_consume_modifier();
                if (!add_part(prefix, name_token, regexp_or_wildcard, {}, modifier)) return Error(std::move(error_));
                continue;
            }
            // A character token consumed above but not followed by a group is used here, so it is
            // not lost.
            const Token* fixed = char_token ? char_token : try_consume(TokenType::escaped_character);
            if (fixed) {
                pending_.append(fixed->value);
                continue;
            }
            // A braced group is text, an optional name or regexp or wildcard, more text, and a
            // required '}'. For example, "{a:x(\\d+)b}?" gives prefix "a", suffix "b", the name x
            // and the optional modifier.
            if (try_consume(TokenType::open)) {
                const std::string prefix = consume_text();
                name_token = try_consume(TokenType::name);
                regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
                const std::string suffix = consume_text();
                if (!try_consume(TokenType::close)) return Error("expected '}' at " + std::to_string(current_index()));
                const Token* modifier = try_consume_modifier();
                if (!add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier)) return Error(std::move(error_));
                continue;
            }
            // Any other token ends the current run of text. Only the end token is accepted here: a
            // lone '}', '+' or '?' is an error.
            if (!flush_pending()) return Error(std::move(error_));
            if (!try_consume(TokenType::end)) return Error("unexpected character at " + std::to_string(current_index()));
        }
        return std::move(parts_);
    }

private:
    // Used for error positions. Once the cursor is past the last token, it reports the input
    // length.
    std::size_t current_index() const { return index_ < tokens_.size() ? tokens_[index_].index : input_.size(); }

    // The returned pointer points into tokens_, which is not changed after run() fills it, so
    // callers may hold it for the rest of the parse.
    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
        return &tokens_[index_++];
    }
    // An asterisk counts as a wildcard only when no name comes before it. After a name it is left
    // for try_consume_modifier, so ":x*" is x with zero_or_more, while "*" on its own is a full
    // wildcard.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* token = try_consume(TokenType::regexp);
        if (!name_token && !token) token = try_consume(TokenType::asterisk);
        return token;
    }
    const Token* try_consume_modifier() {
        const Token* token = try_consume(TokenType::other_modifier);
        return token ? token : try_consume(TokenType::asterisk);
    }
    // Joins character and escaped-character tokens. An escaped token's value is only the character
    // after the backslash, so "a\+b" joins to "a+b".
    std::string consume_text() {
        std::string result;
        while (true) {
            const Token* token = try_consume(TokenType::character);
            if (!token) token = try_consume(TokenType::escaped_character);
            if (!token) return result;
            result.append(token->value);
        }
    }

    // Empty text skips the encoder and yields an empty string. When encoding fails, the message
    // goes to error_ and the caller returns it.
    bool encode(std::string_view text, std::string& out) {
        if (text.empty()) {
            out.clear();
            return true;
        }
        auto encoded = encode_(text);
        if (!encoded) {
            error_ = std::move(encoded.error());
            return false;
        }
        out = std::move(*encoded);
        return true;
    }

    // pending_ is cleared only after it has been encoded, so a failure leaves it unchanged.
    bool flush_pending() {
        if (pending_.empty()) return true;
        Part part{PartType::fixed_text, Modifier::none, {}, {}, {}, {}};
        if (!encode(pending_, part.value)) return false;
        pending_.clear();
        parts_.push_back(std::move(part));
        return true;
    }

    bool add_part(std::string_view prefix, const Token* name_token, const Token* regexp_or_wildcard,
                  std::string_view suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::none;
        if (modifier_token) {
            // Only "?" or "+" can come from other_modifier, and "*" only from an asterisk, so
            // every value other than "?" and "*" is "+".
            modifier = modifier_token->value == "?" ? Modifier::optional
                       : modifier_token->value == "*" ? Modifier::zero_or_more
                                                      : Modifier::one_or_more;
        }
        // A braced group with no name, regexp or modifier is plain text. "a{b}c" therefore gives
        // one fixed part "abc".
        if (!name_token && !regexp_or_wildcard && modifier == Modifier::none) {
            pending_.append(prefix);
            return true;
        }
        if (!flush_pending()) return false;
        // "{abc}?" gives a fixed_text part with the optional modifier, while "{}?" adds nothing at
        // all.
        if (!name_token && !regexp_or_wildcard) {
            if (prefix.empty()) return true;
            Part part{PartType::fixed_text, modifier, {}, {}, {}, {}};
            if (!encode(prefix, part.value)) return false;
            parts_.push_back(std::move(part));
            return true;
        }
        // A name alone gives a segment wildcard. Regexp texts equal to the segment wildcard or
        // ".*" are normalised to wildcard types, so with pathname options ":x([^\/]+?)" and ":x"
        // give the same part.
        Part part{PartType::regexp, modifier, {}, {}, {}, {}};
        if (!regexp_or_wildcard) {
            part.type = PartType::segment_wildcard;
        } else if (regexp_or_wildcard->type == TokenType::asterisk) {
            part.type = PartType::full_wildcard;
        } else if (regexp_or_wildcard->value == segment_wildcard_regexp(options_)) {
            part.type = PartType::segment_wildcard;
        } else if (regexp_or_wildcard->value == ".*") {
            part.type = PartType::full_wildcard;
        } else {
            part.value = std::string(regexp_or_wildcard->value);
        }
        if (name_token) {
            part.name = std::string(name_token->value);
        } else {
            // Each unnamed group takes the next counter value, so "(a)(b)" gives groups named "0"
            // and "1".
            part.name = std::to_string(next_numeric_name_++);
        }
        // insert reports a name that is already present, which rejects patterns like ":a/:a".
        if (!names_.insert(part.name).second) {
            error_ = "duplicate group name '" + part.name + "'";
            return false;
        }
        // The prefix and suffix are encoded separately from the group itself and from any pending
        // text.
        if (!encode(prefix, part.prefix) || !encode(suffix, part.suffix)) return false;
        parts_.push_back(std::move(part));
        return true;
    }

    std::string_view input_;
    Options options_;
    Encoder encode_;
    std::vector<Token> tokens_;
    // The index of the next unconsumed token in tokens_.
    std::size_t index_ = 0;
    std::vector<Part> parts_;
    // Fixed text gathered since the last flush, not yet encoded.
    std::string pending_;
    // Set by encode and add_part when they fail; run() moves it into the returned error.
    std::string error_;
    std::unordered_set<std::string> names_;  // of the groups so far: a set keeps long patterns linear
    int next_numeric_name_ = 0;
};

// Returns an empty string for none, so callers can append the result in every case.
const char* modifier_string(Modifier m) {
    switch (m) {
        case Modifier::optional: return "?";
        case Modifier::zero_or_more: return "*";
        case Modifier::one_or_more: return "+";
        case Modifier::none: break;
    }
    return "";
}

// Tests whether the text begins with a code point that may continue a name (first is false). The
// printer uses it to check whether the following text would merge into a preceding ":name".
bool is_name_start_of_text(std::string_view s) { return starts_name(s, false); }

std::string generate_pattern_string(std::span<const Part> parts, Options options) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
        const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                append_escaped(result, part.value, is_pattern_syntax);
            } else {
                result += '{';
                append_escaped(result, part.value, is_pattern_syntax);
                result += '}';
                result += modifier_string(part.modifier);
            }
            continue;
        }
        // Numeric names are generated, so those parts are printed without ":name" and get their
        // number back when parsed again.
        const bool custom_name = !is_ascii_digit(part.name[0]);
        const bool prefix_is_option = part.prefix.size() == 1 && part.prefix[0] == options.prefix;
        // A suffix, or a prefix other than the option prefix, can only be written inside braces.
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && !prefix_is_option);
        // A bare ":a" followed by fixed text "b" would print as ":ab" and parse back as one name,
        // so it becomes "{:a}b". Followed by an unnamed group such as "(x)", it would parse back
        // as ":a(x)", a single group.
        if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard && part.modifier == Modifier::none &&
            next && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::fixed_text) {
                needs_grouping = is_name_start_of_text(next->value);
            } else {
                needs_grouping = is_ascii_digit(next->name[0]);
            }
        }
        // With pathname options, fixed "a/" followed by ":id" with no prefix would print as
        // "a/:id" and parse back with '/' as the prefix. Braces give "a/{:id}" and keep the parts
        // the same.
        if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::fixed_text &&
            !previous->value.empty() && options.prefix != 0 && previous->value.back() == options.prefix)
            needs_grouping = true;
        if (needs_grouping) result += '{';
        append_escaped(result, part.prefix, is_pattern_syntax);
        if (custom_name) {
            result += ':';
            result += part.name;
        }
        if (part.type == PartType::regexp) {
            result += '(' + part.value + ')';
        } else if (part.type == PartType::segment_wildcard && !custom_name) {
            result += '(' + segment_wildcard_regexp(options) + ')';
        } else if (part.type == PartType::full_wildcard) {
            // An unnamed full wildcard is printed as "*" unless it directly follows an unmodified,
            // unbraced, non-fixed part and has no prefix. In that case '*' would parse as that
            // part's modifier, so "(.*)" is printed instead.
            if (!custom_name && (!previous || previous->type == PartType::fixed_text || previous->modifier != Modifier::none ||
                                 needs_grouping || !part.prefix.empty())) {
                result += '*';
            } else {
                result += "(.*)";
            }
        }
        // append_escaped does not escape letters, so a suffix starting with a name character gets
        // an explicit backslash. Name "a" with suffix "b" prints as "{:a\b}" rather than "{:ab}".
        if (part.type == PartType::segment_wildcard && custom_name && is_name_start_of_text(part.suffix)) result += '\\';
        append_escaped(result, part.suffix, is_pattern_syntax);
        if (needs_grouping) result += '}';
        result += modifier_string(part.modifier);
    }
    return result;
}

// Fixed parts use only non-capturing groups, and each other part adds exactly one capturing group.
// The n-th capture therefore belongs to the n-th non-fixed part.
std::string generate_regexp(const std::vector<Part>& parts, Options options) {
    std::string result = "^";
    for (const Part& part : parts) {
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_regexp_string(part.value);
            } else {
                result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_string(part.modifier);
            }
            continue;
        }
        std::string value = part.value;
        if (part.type == PartType::segment_wildcard) value = segment_wildcard_regexp(options);
        if (part.type == PartType::full_wildcard) value = ".*";
        if (part.prefix.empty() && part.suffix.empty()) {
            // The repetition is placed inside a single capture so that one group holds all
            // repetitions, for example "((?:v)+)" rather than "(v)+".
            if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
                result += "(" + value + ")" + modifier_string(part.modifier);
            } else {
                result += "((?:" + value + ")" + modifier_string(part.modifier) + ")";
            }
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
            result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + modifier_string(part.modifier);
            continue;
        }
        // With pathname options, a segment wildcard with prefix "/" and modifier "+" gives
        // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", so "/a/b" captures "a/b". For zero_or_more, the
        // '?' below makes the whole group optional.
        result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
        if (part.modifier == Modifier::zero_or_more) result += '?';
    }
    result += '$';
    return result;
}
// A fresh parser per call, since a PatternParser runs only once.
std::expected<std::vector<Part>, std::string> parse_pattern(std::string_view input, Options options, Encoder encoder) {
    return PatternParser(input, options, encoder).run();
}

}  // namespace quorel::context::url_pattern_impl
