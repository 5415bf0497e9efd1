#pragma once
// What the fuzz targets share: a failed property ends the run with the input saved.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace quorel::fuzz {

// Aborts (libFuzzer keeps the input as a crash) when `holds` is false.
inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Splits the input at its first line feed: two texts for targets that take a pair.
inline std::pair<std::string_view, std::string_view> split_pair(std::string_view input) {
    const auto cut = input.find('\n');
    if (cut == std::string_view::npos) return {input, {}};
    return {input.substr(0, cut), input.substr(cut + 1)};
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorel::fuzz
