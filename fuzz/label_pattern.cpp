// Label patterns against a small reference: its own reading of the glob and a table of
// "pattern prefix matches label prefix" (dynamic programming), over characters where a byte
// that starts no UTF-8 sequence is a character of its own. Input: pattern, line feed, label.
#include "check.hpp"
#include "context/label_pattern.hpp"
#include "base/utf8.hpp"

#include <optional>
#include <vector>

using namespace quorel;

namespace {

// A byte that is not UTF-8 becomes a value past every code point, distinct per byte.
std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto sequence = utf8::decode(text, i);
        if (sequence.length == 0) {
            out.push_back(0x110000 + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.push_back(sequence.code_point);
            i += sequence.length;
        }
    }
    return out;
}

struct Item {
    enum Kind { literal, one, run, set } kind;
    Item(Kind k, char32_t literal_character = 0) : kind(k), c(literal_character) {}
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;

    bool accepts(char32_t x) const {
        switch (kind) {
            case literal: return x == c;
            case one: return true;
            case set: {
                bool in = false;
                for (auto [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
                return in != negated;
            }
            case run: break;
        }
        return false;
    }
};

// The glob's reading: '\' escapes one character; "[...]" with '!' or '^' for negation, a ']'
// first being a member and "a-z" ranges; everything must be UTF-8. Nothing = an error.
std::optional<std::vector<Item>> read_glob(std::string_view pattern) {
    const auto cs = characters(pattern);
    auto invalid = [](char32_t c) { return c >= 0x110000; };
    std::vector<Item> items;
    std::size_t i = 0;
    auto member = [&](std::size_t& at) -> std::optional<char32_t> {
        if (cs[at] == '\\') {
            if (++at == cs.size()) return std::nullopt;
        }
        if (invalid(cs[at])) return std::nullopt;
        return cs[at++];
    };
    while (i < cs.size()) {
        const char32_t c = cs[i];
        if (c == '*') {
            items.push_back({Item::run});
            ++i;
        } else if (c == '?') {
            items.push_back({Item::one});
            ++i;
        } else if (c == '[') {
            Item item{Item::set};
            ++i;
            if (i < cs.size() && (cs[i] == '!' || cs[i] == '^')) item.negated = true, ++i;
            bool closed = false;
            for (bool first = true; i < cs.size(); first = false) {
                if (cs[i] == ']' && !first) {
                    closed = true;
                    ++i;
                    break;
                }
                auto lo = member(i);
                if (!lo) return std::nullopt;
                char32_t hi = *lo;
                if (i + 1 < cs.size() && cs[i] == '-' && cs[i + 1] != ']') {
                    ++i;
                    auto upper = member(i);
                    if (!upper || *upper < *lo) return std::nullopt;
                    hi = *upper;
                }
                item.ranges.emplace_back(*lo, hi);
            }
            if (!closed) return std::nullopt;
            items.push_back(std::move(item));
        } else {
            if (c == '\\' && ++i == cs.size()) return std::nullopt;
            if (invalid(cs[i])) return std::nullopt;
            items.push_back({Item::literal, cs[i]});
            ++i;
        }
    }
    return items;
}

bool reference_match(const std::vector<Item>& items, const std::vector<char32_t>& label) {
    // row[j]: the items so far match the first j characters of the label.
    std::vector<char> row(label.size() + 1, 0), next(label.size() + 1);
    row[0] = 1;
    for (const Item& item : items) {
        if (item.kind == Item::run) {
            next[0] = row[0];
            for (std::size_t j = 1; j <= label.size(); ++j) next[j] = static_cast<char>(row[j] || next[j - 1]);
        } else {
            next[0] = 0;
            for (std::size_t j = 1; j <= label.size(); ++j) next[j] = static_cast<char>(row[j - 1] && item.accepts(label[j - 1]));
        }
        row.swap(next);
    }
    return row[label.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reference's table is pattern × label cells: a kilobyte in all keeps each input fast,
    // and labels and their patterns are far shorter.
    if (size > 1024) return 0;
    const auto [pattern_text, label] = fuzz::split_pair(fuzz::as_text(data, size));
    const auto pattern = context::LabelPattern::compile(pattern_text);
    const auto items = read_glob(pattern_text);
    fuzz::check(pattern.has_value() == items.has_value(), "compiles exactly when the reference reads it",
                pattern ? "compiled" : pattern.error().to_string());
    if (!pattern) {
        fuzz::check(pattern.error().position <= pattern_text.size(), "error position inside the pattern");
        return 0;
    }
    fuzz::check(pattern->matches(label) == reference_match(*items, characters(label)), "matches as the reference");
    return 0;
}
