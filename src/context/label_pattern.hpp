#pragma once
// Shell-style wildcard patterns for window and web-view labels: '?', '*', bracket classes
// with ranges and negation. Compiled once; matched over the whole label, case-sensitive.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context {

struct LabelPatternError {
    std::size_t position;  // byte offset in the pattern text
    std::string message;   // e.g. "invalid range pattern"
    std::string to_string() const;  // diagnostic form with position and message
};

class LabelPattern {
public:
    static std::expected<LabelPattern, LabelPatternError> compile(std::string_view text);

    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

    struct Token;  // parsed form, defined by the implementation
private:
    std::string text_;
    std::vector<Token> tokens_;
    bool plain_ = false;  // the text is one literal and tokens_ stays empty: no list to allocate
    LabelPattern() = default;
    friend struct LabelPatternAccess;
public:
    LabelPattern(const LabelPattern&);
    LabelPattern(LabelPattern&&) noexcept;
    LabelPattern& operator=(const LabelPattern&);
    LabelPattern& operator=(LabelPattern&&) noexcept;
    ~LabelPattern();
};

}  // namespace quorel::context
