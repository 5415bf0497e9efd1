#include "context/url_pattern/constructor_parser.hpp"
#include "context/url_pattern/canonicalise.hpp"
#include "context/url_pattern/component.hpp"
#include "context/url_pattern/tokenizer.hpp"
#include "context/url_pattern/url_parser.hpp"

namespace quorel::context::url_pattern_impl {

namespace {

class ConstructorParser {
public:
    explicit ConstructorParser(std::string_view input) : input_(input) {}

    std::expected<ComponentStrings, std::string> run() {
        // Lenient tokenising yields invalid-character tokens for stray characters, and the parser
        // still treats them as single characters.
        auto tokens = tokenize(input_, TokenizePolicy::lenient);
        if (!tokens) return Error(std::move(tokens.error()));
        tokens_ = std::move(*tokens);
        while (token_index_ < tokens_.size()) {
            // Reset to 1 for each token. rewind and change_state set it to 0, so the index they
            // choose is not moved again.
            token_increment_ = 1;
            if (tokens_[token_index_].type == TokenType::end) {
                // Reaching the end in the initial state means no ':' was found, so there is no
                // protocol. The input is read again from its start as a hash, a search or a path;
                // for example, "/foo?x" becomes pathname "/foo" and search "x".
                if (state_ == State::init) {
                    rewind();
                    if (is_hash_prefix()) {
                        change_state(State::hash, 1);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else {
                        change_state(State::pathname, 0);
                    }
                    token_index_ += token_increment_;
                    continue;
                }
                // Reaching the end while still in authority means no '@' and no host terminator
                // appeared, so the text is read again from its start as the host name.
                if (state_ == State::authority) {
                    rewind_and_set_state(State::hostname);
                    token_index_ += token_increment_;
                    continue;
                }
                // In any other state, the last component ends at the end token.
                change_state(State::done, 0);
                break;
            }
            if (tokens_[token_index_].type == TokenType::open) {
                // Inside a group no token is a component boundary. The closing token lowers the
                // depth and is then handled by the state below.
                ++group_depth_;
                token_index_ += token_increment_;
                continue;
            }
            if (group_depth_ > 0) {
                if (tokens_[token_index_].type == TokenType::close) {
                    --group_depth_;
                } else {
                    token_index_ += token_increment_;
                    continue;
                }
            }
            switch (state_) {
                case State::init:
                    // A protocol is recognised only once a ':' appears, and the scan then restarts
                    // from the beginning in the protocol state.
                    if (is_non_special_char(token_index_, ':')) rewind_and_set_state(State::protocol);
                    break;
                case State::protocol:
                    if (is_non_special_char(token_index_, ':')) {
                        auto special = protocol_is_special();
                        if (!special) return Error(std::move(special.error()));
                        protocol_special_ = *special;
                        State next = State::pathname;
                        int skip = 1;
                        if (is_non_special_char(token_index_ + 1, '/') && is_non_special_char(token_index_ + 2, '/')) {
                            next = State::authority;
                            skip = 3;
                        } else if (protocol_special_) {
                            next = State::authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case State::authority:
                    // Credentials are recognised only by an '@', and the authority is then read
                    // again as a user name. Without one, the first '/', search prefix or '#' shows
                    // that the whole authority is host and port.
                    if (is_non_special_char(token_index_, '@')) {
                        rewind_and_set_state(State::username);
                    } else if (is_non_special_char(token_index_, '/') || is_search_prefix() ||
                               is_non_special_char(token_index_, '#')) {
                        rewind_and_set_state(State::hostname);
                    }
                    break;
                case State::username:
                    if (is_non_special_char(token_index_, ':')) {
                        change_state(State::password, 1);
                    } else if (is_non_special_char(token_index_, '@')) {
                        change_state(State::hostname, 1);
                    }
                    break;
                case State::password:
                    if (is_non_special_char(token_index_, '@')) change_state(State::hostname, 1);
                    break;
                case State::hostname:
                    // ipv6_depth_ keeps a ':' inside brackets from starting the port.
                    if (is_non_special_char(token_index_, '[')) {
                        ++ipv6_depth_;
                    } else if (is_non_special_char(token_index_, ']')) {
                        --ipv6_depth_;
                    } else if (is_non_special_char(token_index_, ':') && ipv6_depth_ == 0) {
                        change_state(State::port, 1);
                    } else if (is_non_special_char(token_index_, '/')) {
                        // Skip 0 here because the slash belongs to the path, whereas '?', '#' and
                        // ':' are delimiters and are skipped.
                        change_state(State::pathname, 0);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::port:
                    if (is_non_special_char(token_index_, '/')) {
                        change_state(State::pathname, 0);
                    } else if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::pathname:
                    if (is_search_prefix()) {
                        change_state(State::search, 1);
                    } else if (is_non_special_char(token_index_, '#')) {
                        change_state(State::hash, 1);
                    }
                    break;
                case State::search:
                    if (is_non_special_char(token_index_, '#')) change_state(State::hash, 1);
                    break;
                case State::hash:
                case State::done:
                    break;
            }
            token_index_ += token_increment_;
        }
        // A host with no port text gets an empty port, so the port is stated rather than left
        // absent.
        if (result_[index_of(UrlComponent::hostname)] && !result_[index_of(UrlComponent::port)])
            result_[index_of(UrlComponent::port)] = std::string_view();
        return result_;
    }

    bool protocol_special() const { return protocol_special_; }

private:
    enum class State : std::uint8_t { init, protocol, authority, username, password, hostname, port, pathname, search,
                                      hash, done };

    static std::optional<UrlComponent> component_of(State s) {
        switch (s) {
            case State::protocol: return UrlComponent::protocol;
            case State::username: return UrlComponent::username;
            case State::password: return UrlComponent::password;
            case State::hostname: return UrlComponent::hostname;
            case State::port: return UrlComponent::port;
            case State::pathname: return UrlComponent::pathname;
            case State::search: return UrlComponent::search;
            case State::hash: return UrlComponent::hash;
            default: return std::nullopt;
        }
    }

    const Token& safe_token(std::size_t index) const {
        // Past the end it gives the last token, so look-ahead at +1 and +2 stays in bounds.
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    bool is_non_special_char(std::size_t index, char value) const {
        const Token& token = safe_token(index);
        // Only a single character of plain, escaped or invalid type counts; pattern-syntax tokens
        // such as '*' or a name never do.
        if (token.value.size() != 1 || token.value[0] != value) return false;
        return token.type == TokenType::character || token.type == TokenType::escaped_character ||
               token.type == TokenType::invalid_character;
    }
    bool is_search_prefix() const {
        if (is_non_special_char(token_index_, '?')) return true;
        // '?' can also be a modifier token. After a name, regexp, group close or asterisk it makes
        // that item optional, as in "/:id?", so only elsewhere does it open the search.
        if (tokens_[token_index_].value != "?") return false;
        if (token_index_ == 0) return true;
        const TokenType previous = safe_token(token_index_ - 1).type;
        return !(previous == TokenType::name || previous == TokenType::regexp || previous == TokenType::close ||
                 previous == TokenType::asterisk);
    }
    bool is_hash_prefix() const { return is_non_special_char(token_index_, '#'); }

    void rewind() {
        token_index_ = component_start_;
        token_increment_ = 0;
    }
    void rewind_and_set_state(State s) {
        rewind();
        state_ = s;
    }
    std::string_view component_string() const {
        // Token indexes are byte offsets into input_, so the component text is the input lying
        // between the two tokens.
        const std::size_t start = safe_token(component_start_).index;
        const std::size_t end = safe_token(token_index_).index;
        return input_.substr(start, end - start);
    }
    void set_if_absent(UrlComponent c, std::string_view value) {
        if (!result_[index_of(c)]) result_[index_of(c)] = value;
    }
    void change_state(State next, int skip) {
        using enum State;
        // Records the text of the component being left, then fills in the components the jump
        // passed over.
        if (const auto c = component_of(state_)) result_[index_of(*c)] = component_string();
        if (state_ != init && next != done) {
            const bool before_host = state_ == protocol || state_ == authority || state_ == username || state_ == password;
            if (before_host && (next == port || next == pathname || next == search || next == hash))
                set_if_absent(UrlComponent::hostname, "");
            if ((before_host || state_ == hostname || state_ == port) && (next == search || next == hash))
                set_if_absent(UrlComponent::pathname, protocol_special_ ? "/" : "");
            if ((before_host || state_ == hostname || state_ == port || state_ == pathname) && next == hash)
                set_if_absent(UrlComponent::search, "");
        }
        state_ = next;
        // The new component begins after the skipped delimiter tokens.
        token_index_ += static_cast<std::size_t>(skip);
        component_start_ = token_index_;
        token_increment_ = 0;
    }
    std::expected<bool, std::string> protocol_is_special() const {
        Component protocol;
        // The protocol text is compiled as a component to ask whether it could match a special
        // scheme; a compile error aborts the parse.
        if (auto e = compile_component(component_string(), default_options, canonicalise_protocol, protocol))
            return Error("protocol: " + *e);
        return component_matches_special_scheme(protocol);
    }

    std::string_view input_;
    std::vector<Token> tokens_;
    ComponentStrings result_;
    std::size_t component_start_ = 0;
    std::size_t token_index_ = 0;
    std::size_t token_increment_ = 1;
    int group_depth_ = 0;
    int ipv6_depth_ = 0;
    bool protocol_special_ = false;
    State state_ = State::init;
};

// The common shape "scheme://host[:port][/path]" with no group, escape, credentials,
// IPv6 brackets, query or fragment: split directly, as the constructor-string parser would.
// Bytes that break that shape: pattern syntax other than ':' and '*', and '@', '[', ']', '?', '#'.
// A table: every byte of every pattern text is looked up.
constexpr auto breaks_plain_shape_table = [] {
    // Starts from the pattern syntax bytes, allows ':' and '*', and adds the URL delimiters that
    // need the full parser; the table is built at compile time.
    std::array<bool, 256> table = pattern_syntax_table;
    table[static_cast<unsigned char>(':')] = false;
    table[static_cast<unsigned char>('*')] = false;
    for (const char c : {'@', '[', ']', '?', '#'}) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

std::optional<ComponentStrings> split_plain_constructor_string(std::string_view text) {
    bool breaks = false;
    // Any flagged byte sends the text to the full parser.
    for (const char c : text) breaks |= breaks_plain_shape_table[static_cast<unsigned char>(c)];
    if (breaks) return std::nullopt;
    const std::size_t scheme_end = text.find("://");
    // A scheme must be non-empty, begin with a letter and come before "://".
    if (scheme_end == std::string_view::npos || scheme_end == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
    for (const char c : text.substr(0, scheme_end)) {
        // Scheme characters other than letters, digits, '-' and '.' also fall back to the full
        // parser.
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.')) return std::nullopt;
    }
    const std::string_view rest = text.substr(scheme_end + 3);
    // The authority runs to the first slash or to the end; with no slash, the pathname stays
    // absent.
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view host = authority;
    std::string_view port;
    // The first colon splits host from port. The port must be one or more digits, so "h:*" and
    // "h:" fall back to the full parser.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty() || !std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
    }
    ComponentStrings out;
    out[index_of(UrlComponent::protocol)] = text.substr(0, scheme_end);
    out[index_of(UrlComponent::hostname)] = host;
    out[index_of(UrlComponent::port)] = port;
    if (slash != std::string_view::npos) out[index_of(UrlComponent::pathname)] = rest.substr(slash);
    return out;
}


}  // namespace

std::expected<ComponentStrings, std::string> parse_constructor_string(std::string_view text) {
    // Plain shapes skip tokenising; anything else, or a shape the fast path refuses, is parsed
    // token by token.
    if (auto plain = split_plain_constructor_string(text)) return *plain;
    return ConstructorParser(text).run();
}

}  // namespace quorel::context::url_pattern_impl
