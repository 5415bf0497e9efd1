/*
 * Compiles one component's pattern text into the cheapest matcher that gives the same answer, and
 * runs it against a component of a caller URL. compile_component picks, in order: any for "*",
 * literal for text with no pattern syntax, pieces for fixed texts and unmodified wildcards, a
 * Thompson-style automaton when modifiers apply but no regexp does, and a bounded regular
 * expression otherwise. Texts are canonicalised through the given encoder before they are stored,
 * and the component's delimiter limits what a segment wildcard may take. Component::matches
 * dispatches on the chosen kind.
 */
#include "context/url_pattern/component.hpp"
#include "context/url_pattern/url_parser.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace quorel::context::url_pattern_impl {

// A segment wildcard takes one or more bytes, none of them the delimiter. A delimiter of 0 means
// there is none.
bool segment_ok(std::string_view s, char delimiter) {
    return !s.empty() && (delimiter == 0 || s.find(delimiter) == std::string_view::npos);
}

// Whole-text match of fixed texts and wildcards. The anchored ends are compared directly;
// what lies between is walked as a set of reachable positions, O(text × pieces).
bool match_pieces(const std::vector<Piece>& all, char delimiter, std::string_view s) {
    // Anchored ends come first: a leading text must be a prefix and a trailing text a suffix, and
    // both are cut off. For example, pieces "/a", full, ".js" against "/a/b.js" leave "/b" for the
    // lone full wildcard.
    std::size_t first = 0;
    std::size_t last = all.size();
    if (first < last && all[first].kind == Piece::Kind::text) {
        if (!s.starts_with(all[first].text)) return false;
        s.remove_prefix(all[first].text.size());
        ++first;
    }
    if (first < last && all[last - 1].kind == Piece::Kind::text) {
        if (!s.ends_with(all[last - 1].text)) return false;
        s.remove_suffix(all[last - 1].text.size());
        --last;
    }
    // Nothing lies between the anchors, so the remaining text must be used up exactly.
    if (first == last) return s.empty();
    // A single wildcard in the middle needs no walk: full takes anything, and segment takes only a
    // non-empty run without the delimiter.
    if (last - first == 1) {
        return all[first].kind == Piece::Kind::full || segment_ok(s, delimiter);
    }
    // reach[p] is set when the pieces so far can end at byte p of the middle text. Each piece maps
    // reach to next, and the two vectors are then swapped.
    std::vector<std::uint8_t> reach(s.size() + 1, 0);
    std::vector<std::uint8_t> next(s.size() + 1, 0);
    reach[0] = 1;
    for (std::size_t k = first; k < last; ++k) {
        const Piece& piece = all[k];
        std::ranges::fill(next, 0);
        bool any = false;
        switch (piece.kind) {
            case Piece::Kind::text: {
                const std::size_t n = piece.text.size();
                // A text advances only from reached positions where it occurs literally.
                for (std::size_t p = 0; p + n <= s.size(); ++p) {
                    if (reach[p] && s.compare(p, n, piece.text) == 0) next[p + n] = 1, any = true;
                }
                break;
            }
            case Piece::Kind::full: {
                // Full can end at any position from the first reached one onwards, empty runs
                // included, so one flag carried forward is enough.
                bool on = false;
                for (std::size_t p = 0; p <= s.size(); ++p) {
                    on = on || reach[p];
                    if (on) next[p] = 1, any = true;
                }
                break;
            }
            case Piece::Kind::segment: {
                // Segment consumes at least one byte: from a reached p, the byte at p leads to
                // p+1, and the run continues while no delimiter is met. A delimiter switches the
                // flag off until another reached position switches it on again.
                bool on = false;
                for (std::size_t p = 0; p < s.size(); ++p) {
                    on = on || reach[p];
                    if (on && (delimiter == 0 || s[p] != delimiter)) {
                        next[p + 1] = 1, any = true;
                    } else {
                        on = false;
                    }
                }
                break;
            }
        }
        // No position is reachable, so later pieces cannot match either and the walk stops early.
        if (!any) return false;
        std::swap(reach, next);
    }
    // The match holds when the last piece can end exactly at the end of the middle text.
    return reach[s.size()] != 0;
}

// ---- automaton: fixed texts and wildcards under modifiers, matched in linear time -------

namespace {

using State = AutomatonState;
// Marks an out edge that is not connected yet; the runner skips it.
constexpr std::uint32_t dangling = UINT32_MAX;

// A piece of automaton under construction: its start and the exits still to be connected.
struct Fragment {
    std::uint32_t start;
    std::vector<std::pair<std::uint32_t, bool>> exits;  // (state, whether its second branch)
};

// Builds a nondeterministic automaton into the caller's vector. Each method appends new states and
// returns a fragment whose exits are patched later by concat, optional, one_or_more or finish. A
// fragment's states are never shared, so a piece used twice must be built twice.
class AutomatonBuilder {
public:
    explicit AutomatonBuilder(std::vector<State>& states) : states_(states) {}

    Fragment text(std::string_view t) {
        // The leading jump gives even an empty text a start state and an exit to connect.
        Fragment f{add({State::Kind::jump}), {}};
        std::uint32_t last = f.start;
        for (const char c : t) {
            const std::uint32_t next = add({State::Kind::byte, static_cast<unsigned char>(c)});
            states_[last].out = next;
            last = next;
        }
        f.exits.push_back({last, false});
        return f;
    }
    // Any text: a loop over any byte.
    Fragment full() {
        // The split's out reads a byte and returns to the split. Its second branch is the exit, so
        // zero bytes also pass.
        const std::uint32_t loop = add({State::Kind::split});
        const std::uint32_t any = add({State::Kind::any_byte});
        states_[loop].out = any;
        states_[any].out = loop;
        return {loop, {{loop, true}}};
    }
    // One or more bytes other than the delimiter (an ASCII byte, so UTF-8 sequences stay whole).
    Fragment segment() {
        // One byte is read before the split, so at least one byte is required. The split then
        // loops back or leaves by its second branch.
        const std::uint32_t one = add({State::Kind::non_delimiter});
        const std::uint32_t loop = add({State::Kind::split});
        states_[one].out = loop;
        states_[loop].out = one;
        return {one, {{loop, true}}};
    }
    Fragment concat(Fragment a, Fragment b) {
        // Every open exit of a now leads to the start of b, and b's exits become the exits of the
        // whole.
        connect(a, b.start);
        a.exits = std::move(b.exits);
        return a;
    }
    Fragment optional(Fragment f) {
        // A split goes in front: its out enters f, and its second branch skips f and joins f's own
        // exits.
        const std::uint32_t choice = add({State::Kind::split});
        states_[choice].out = f.start;
        f.exits.push_back({choice, true});
        f.start = choice;
        return f;
    }
    Fragment one_or_more(Fragment f) {
        // After f, a split goes back to f's start or leaves by its second branch, so f runs one or
        // more times.
        const std::uint32_t again = add({State::Kind::split});
        states_[again].out = f.start;
        connect(f, again);
        f.exits = {{again, true}};
        return f;
    }
    Fragment modified(Fragment f, Modifier modifier) {
        switch (modifier) {
            case Modifier::none: return f;
            case Modifier::optional: return optional(std::move(f));
            case Modifier::one_or_more: return one_or_more(std::move(f));
            // Zero or more is built as an optional one-or-more.
            case Modifier::zero_or_more: return optional(one_or_more(std::move(f)));
        }
        return f;
    }
    // The remaining exits all lead to one accept state, which the runner tests after the last
    // byte.
    void finish(const Fragment& f) { connect(f, add({State::Kind::accept})); }

private:
    std::uint32_t add(State state) {
        // Both edges start dangling and are set only when connected. Callers keep indices rather
        // than references, since push_back may move the states.
        state.out = state.out1 = dangling;
        states_.push_back(state);
        return static_cast<std::uint32_t>(states_.size() - 1);
    }
    void connect(const Fragment& f, std::uint32_t target) {
        for (const auto& [state, second] : f.exits) (second ? states_[state].out1 : states_[state].out) = target;
    }

    std::vector<State>& states_;
};

// The same language as the regular expression the parts generate: prefix, value and suffix,
// with the value repeated between suffix and prefix under "+" and "*".
// The automaton starts at its first state.
void build_automaton(const std::vector<Part>& parts, std::vector<State>& states) {
    AutomatonBuilder b(states);
    // whole starts as an empty text, so its jump is state 0 and becomes the automaton's start.
    Fragment whole = b.text({});
    bool after_any_text = false;
    for (const Part& part : parts) {
        // "*", "(.*)?", "(.*)+" and "(.*)*" all mean any text, and so does a run of them:
        // one loop in place of a run keeps stacked modifiers from multiplying the states.
        const bool any_text = part.type == PartType::full_wildcard && part.prefix.empty() && part.suffix.empty();
        // Only consecutive any-text parts are merged; any other part resets the flag.
        if (any_text && after_any_text) continue;
        after_any_text = any_text;
        if (any_text) {
            whole = b.concat(std::move(whole), b.full());
            continue;
        }
        if (part.type == PartType::fixed_text) {
            whole = b.concat(std::move(whole), b.modified(b.text(part.value), part.modifier));
            continue;
        }
        // Each call builds fresh states, since the prefix and the value appear twice under
        // repetition.
        const auto value = [&] { return part.type == PartType::full_wildcard ? b.full() : b.segment(); };
        const auto prefixed = [&] { return b.concat(b.text(part.prefix), value()); };
        Fragment f{};
        // Without repetition, prefix, value and suffix form one unit, which is made optional as a
        // whole under '?'.
        if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
            f = b.modified(b.concat(prefixed(), b.text(part.suffix)), part.modifier);
        } else if (part.prefix.empty() && part.suffix.empty()) {
            // With no prefix or suffix, the modifier applies to the value alone.
            f = b.modified(value(), part.modifier);
        } else {
            // Repetition with a prefix or suffix gives: prefix value (suffix prefix value)*
            // suffix. For example, prefix "/", an empty suffix and a segment value under "+"
            // accept "/a" and "/a/b" but not "". Under "*" the whole is made optional as well.
            Fragment repeated = b.optional(b.one_or_more(b.concat(b.text(part.suffix), prefixed())));
            f = b.concat(b.concat(prefixed(), std::move(repeated)), b.text(part.suffix));
            if (part.modifier == Modifier::zero_or_more) f = b.optional(std::move(f));
        }
        whole = b.concat(std::move(whole), std::move(f));
    }
    b.finish(whole);
}

// Breadth-first over the states: every byte of the value is read once per live state.
bool run_automaton(const std::vector<State>& states, char delimiter, std::string_view value) {
    // Simulates all live states at once. current holds the byte-reading and accept states
    // reachable after i bytes, and jump and split edges are followed immediately through an
    // explicit stack.
    std::vector<std::uint32_t> current;
    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> stack;
    // seen[s] holds the step at which s was last added, so the marks need no clearing between
    // steps.
    std::vector<std::size_t> seen(states.size(), SIZE_MAX);
    const auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t from, std::size_t step) {
        stack.push_back(from);
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            if (s == dangling || seen[s] == step) continue;
            seen[s] = step;
            switch (states[s].kind) {
                // A split pushes both branches; dangling edges are dropped by the check above.
                case State::Kind::split: stack.push_back(states[s].out1); [[fallthrough]];
                case State::Kind::jump: stack.push_back(states[s].out); break;
                default: list.push_back(s); break;
            }
        }
    };
    // State 0 is the start, as build_automaton lays the states out.
    add(current, 0, 0);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        next.clear();
        for (const std::uint32_t s : current) {
            const State& state = states[s];
            // A delimiter of 0 lets non_delimiter take every byte.
            const bool takes = state.kind == State::Kind::any_byte ||
                               (state.kind == State::Kind::byte && state.byte == byte) ||
                               (state.kind == State::Kind::non_delimiter &&
                                (delimiter == 0 || byte != static_cast<unsigned char>(delimiter)));
            if (takes) add(next, state.out, i + 1);
        }
        // No live state is left, so no remaining byte can lead to a match and the run fails early.
        if (next.empty()) return false;
        std::swap(current, next);
    }
    // The value is used up; it matches when an accept state is among the states reached.
    return std::ranges::any_of(current, [&](std::uint32_t s) { return states[s].kind == State::Kind::accept; });
}

}  // namespace

// any needs no comparison, and literal compares with the stored canonical text. The other kinds
// walk the pieces, run the automaton or ask the regular expression.
bool Component::matches(std::string_view value) const {
    switch (kind) {
        case Kind::any:
            return true;
        case Kind::literal:
            return value == literal_text();
        case Kind::pieces:
            return match_pieces(pieces, delimiter, value);
        case Kind::automaton:
            return run_automaton(*automaton, delimiter, value);
        case Kind::regex: {
            // A match that exceeds the engine's bound is no match.
            const auto matched = regex->match(value);
            return matched && *matched;
        }
    }
    return false;
}

// "L*R" with no other syntax: the part list the parser would build, without tokenising,
// in place (at most three parts): no list on the heap.
struct SingleWildcardParts {
    // At most three parts: fixed text before the star, the wildcard, and fixed text after it.
    // count says how many slots are in use.
    std::array<Part, 3> parts;
    std::size_t count = 0;
    std::span<const Part> view() const { return std::span(parts).first(count); }
};

std::optional<std::string> single_wildcard_parts(std::string_view text, std::size_t star, Options options,
                                                 Encoder encoder, SingleWildcardParts& out) {
    const auto encode = [&](std::string_view t, std::string& value) -> std::optional<std::string> {
        // Empty text is left empty without calling the encoder.
        if (t.empty()) return std::nullopt;
        auto encoded = encoder(t);
        if (!encoded) return std::move(encoded.error());
        value = std::move(*encoded);
        return std::nullopt;
    };
    const auto add = [&](PartType type) -> Part& {
        // Only the type and modifier are set, since the slots come from a freshly made holder.
        Part& part = out.parts[out.count++];
        part.type = type;
        part.modifier = Modifier::none;
        return part;
    };
    std::string_view before = text.substr(0, star);
    std::string_view prefix;
    // A character before the star that equals the options' prefix belongs to the wildcard as its
    // prefix, as the parser would take it.
    if (!before.empty() && options.prefix != 0 && before.back() == options.prefix) {
        prefix = before.substr(before.size() - 1);
        before.remove_suffix(1);
    }
    if (!before.empty()) {
        if (auto e = encode(before, add(PartType::fixed_text).value)) return e;
    }
    Part& wildcard = add(PartType::full_wildcard);
    // The unnamed wildcard gets the name "0", the index the standard gives the first unnamed
    // group.
    wildcard.name.assign(1, '0');
    if (auto e = encode(prefix, wildcard.prefix)) return e;
    if (star + 1 < text.size()) {
        if (auto e = encode(text.substr(star + 1), add(PartType::fixed_text).value)) return e;
    }
    return std::nullopt;
}

// Fixed texts and plain wildcards (no modifier, no regexp) as pieces; `any` or `literal`
// when that is all they come to.
void build_pieces(std::span<const Part> parts, Component& component) {
    // Each part adds at most a prefix, a wildcard and a suffix.
    component.pieces.reserve(parts.size() * 3);
    const auto add_text = [&](std::string_view t) {
        if (t.empty()) return;
        // Adjacent texts are merged, so a wildcard's prefix joins the fixed text before it and
        // match_pieces never sees two texts in a row.
        if (!component.pieces.empty() && component.pieces.back().kind == Piece::Kind::text) {
            component.pieces.back().text.append(t);
        } else {
            component.pieces.push_back({Piece::Kind::text, std::string(t)});
        }
    };
    for (const Part& p : parts) {
        if (p.type == PartType::fixed_text) {
            add_text(p.value);
            continue;
        }
        add_text(p.prefix);
        component.pieces.push_back({p.type == PartType::full_wildcard ? Piece::Kind::full : Piece::Kind::segment, {}});
        add_text(p.suffix);
    }
    // A lone full wildcard becomes any. No pieces, or a single text, becomes literal: the text is
    // moved out and the pieces are dropped.
    if (component.pieces.size() == 1 && component.pieces[0].kind == Piece::Kind::full) {
        component.kind = Component::Kind::any;
    } else if (component.pieces.empty() ||
               (component.pieces.size() == 1 && component.pieces[0].kind == Piece::Kind::text)) {
        component.kind = Component::Kind::literal;
        if (!component.pieces.empty()) component.literal = std::move(component.pieces[0].text);
        component.pieces.clear();
    } else {
        component.kind = Component::Kind::pieces;
    }
}

std::optional<std::string> compile_component(std::string_view text, Options options, Encoder encoder, Component& out) {
    // Fills a freshly made component in place.
    Component& component = out;
    // The default kind is any, so "*" only needs its pattern string.
    if (text == "*") {
        component.pattern_string.assign(1, '*');  // not = "*": g++ 12 warns falsely (-Wrestrict)
        return std::nullopt;
    }
    // The count chooses the path: zero means a plain literal, a single '*' takes the in-place
    // shortcut, and anything else goes to the full parser.
    const std::size_t syntax_count = static_cast<std::size_t>(std::ranges::count_if(text, is_pattern_syntax));
    if (syntax_count == 0) {
        // Fixed text only: one part, no parser needed.
        component.kind = Component::Kind::literal;
        // Empty text leaves the literal empty, so it matches only an empty value.
        if (!text.empty()) {
            auto encoded = encoder(text);
            if (!encoded) return std::move(encoded.error());
            component.literal = std::move(*encoded);
        }
        // When the canonical text holds pattern syntax, the pattern string is its escaped form.
        // Otherwise the literal is moved into pattern_string and literal_text() reads it from
        // there, so literal is not used again.
        if (has_pattern_syntax(component.literal)) {
            component.pattern_string = escape_pattern_string(component.literal);
        } else {
            component.pattern_string = std::move(component.literal);
            component.literal_is_pattern_string = true;
        }
        return std::nullopt;
    }
    const std::size_t star = text.find('*');
    // Set before either path, since pieces and the automaton read it when matching.
    component.delimiter = options.delimiter;
    if (syntax_count == 1 && star != std::string_view::npos) {
        SingleWildcardParts single{};
        if (auto e = single_wildcard_parts(text, star, options, encoder, single)) return e;
        component.pattern_string = generate_pattern_string(single.view(), options);
        build_pieces(single.view(), component);
        return std::nullopt;
    }
    auto parts = parse_pattern(text, options, encoder);
    if (!parts) return std::move(parts.error());
    component.pattern_string = generate_pattern_string(*parts, options);

    // No modifier and no regexp means fixed texts and plain wildcards, which match as pieces.
    const bool simple = std::ranges::all_of(*parts, [](const Part& p) {
        return p.modifier == Modifier::none && p.type != PartType::regexp;
    });
    if (simple) {
        build_pieces(*parts, component);
        return std::nullopt;
    }

    // Wildcards under modifiers never need backtracking: the automaton answers in linear time.
    if (std::ranges::none_of(*parts, [](const Part& p) { return p.type == PartType::regexp; })) {
        auto states = std::make_unique<std::vector<AutomatonState>>();
        build_automaton(*parts, *states);
        component.automaton = std::move(states);
        component.kind = Component::Kind::automaton;
        return std::nullopt;
    }
    // Anything with a regexp part goes to the bounded engine; a compile error reports the
    // generated expression.
    const std::string regexp = generate_regexp(*parts, options);
    auto compiled = Regex::compile(regexp);
    if (!compiled) return compiled.error() + " in " + regexp;
    component.regex = std::make_unique<const Regex>(std::move(*compiled));
    component.kind = Component::Kind::regex;
    return std::nullopt;
}

bool component_matches_special_scheme(const Component& protocol) {
    // The protocol pattern counts as special when it matches the name of any special scheme; for
    // example, "http*" matches "http".
    return std::ranges::any_of(special_schemes, [&](const SpecialScheme& s) { return protocol.matches(s.name); });
}
}  // namespace quorel::context::url_pattern_impl
