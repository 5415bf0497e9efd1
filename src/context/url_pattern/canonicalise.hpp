#pragma once
// Canonicalisation of the fixed text of each component, as the URL parser would write it.
#include <expected>
#include <string>
#include <string_view>

namespace quorel::context::url_pattern_impl {

std::expected<std::string, std::string> canonicalise_protocol(std::string_view value);
std::expected<std::string, std::string> canonicalise_userinfo(std::string_view value);
std::expected<std::string, std::string> canonicalise_hostname(std::string_view value);
std::expected<std::string, std::string> canonicalise_opaque_hostname(std::string_view value);
std::expected<std::string, std::string> canonicalise_ipv6_hostname(std::string_view value);
std::expected<std::string, std::string> canonicalise_port(std::string_view value);
std::expected<std::string, std::string> canonicalise_pathname(std::string_view value);
std::expected<std::string, std::string> canonicalise_opaque_pathname(std::string_view value);
std::expected<std::string, std::string> canonicalise_search(std::string_view value);
std::expected<std::string, std::string> canonicalise_hash(std::string_view value);

// A host name pattern that reads as an IPv6 address ("[...", "{[..." or "\\[...").
bool is_ipv6_hostname_pattern(std::string_view s);

}  // namespace quorel::context::url_pattern_impl
