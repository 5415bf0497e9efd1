#pragma once
// Built-in constants are parsed at start and never fail; if one does, the build is broken
// and nothing sensible can follow: report on standard error and abort.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorel::context {

// Writes "<what>: expected parse result was an error: <description>" and aborts.
[[noreturn]] void fatal_parse_error(std::string_view what, std::string_view description);

template <class T, class E>
T expect_parsed(std::expected<T, E> result, std::string_view what) {
    if (!result) {
        if constexpr (requires { result.error().to_string(); }) {
            fatal_parse_error(what, result.error().to_string());
        } else {
            fatal_parse_error(what, std::string_view(result.error()));
        }
    }
    return std::move(*result);
}

}  // namespace quorel::context
