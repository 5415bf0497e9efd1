#pragma once
// One compiled component and how it matches a component of a caller URL.
#include "base/bounded_regex.hpp"
#include "context/url_pattern/pattern_parser.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context::url_pattern_impl {

// A run of fixed text, or a wildcard: full (any text) or segment (one or more characters
// other than the delimiter).
struct Piece {
    enum class Kind : std::uint8_t { text, full, segment } kind;
    std::string text;
};

// A state of the automaton that matches wildcards under modifiers: it reads one byte (byte,
// any_byte, non_delimiter) or moves on without reading (jump to out; split to out and out1).
struct AutomatonState {
    enum class Kind : std::uint8_t { byte, any_byte, non_delimiter, jump, split, accept } kind;
    unsigned char byte = 0;
    std::uint32_t out = 0;
    std::uint32_t out1 = 0;
};

struct Component {
    enum class Kind : std::uint8_t { any, literal, pieces, automaton, regex } kind = Kind::any;
    bool literal_is_pattern_string = false;  // saves a copy when escaping changed nothing
    char delimiter = 0;
    std::string pattern_string;
    std::string literal;
    std::vector<Piece> pieces;
    // Behind pointers: a smaller component is cheaper to make, and most have neither.
    std::unique_ptr<const std::vector<AutomatonState>> automaton;
    std::unique_ptr<const Regex> regex;

    const std::string& literal_text() const { return literal_is_pattern_string ? pattern_string : literal; }

    bool matches(std::string_view value) const;
};

// Fills a freshly made component in place; the error otherwise.
std::optional<std::string> compile_component(std::string_view text, Options options, Encoder encoder, Component& out);

bool component_matches_special_scheme(const Component& protocol);

}  // namespace quorel::context::url_pattern_impl
