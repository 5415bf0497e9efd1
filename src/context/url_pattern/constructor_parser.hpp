#pragma once
// The constructor-string parser: a whole pattern text split into its component texts.
#include "context/url_pattern.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::context::url_pattern_impl {

// Slices of the text; a component that the text does not give is absent.
using ComponentStrings = std::array<std::optional<std::string_view>, url_component_count>;

std::expected<ComponentStrings, std::string> parse_constructor_string(std::string_view text);

}  // namespace quorel::context::url_pattern_impl
