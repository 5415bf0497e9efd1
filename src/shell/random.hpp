#pragma once
#include <cstdint>
#include <expected>
#include <span>

namespace quorel::shell {

// Fills `bytes` from the OS random source (getrandom); the errno value on failure.
std::expected<void, int> os_random_bytes(std::span<std::uint8_t> bytes);

}  // namespace quorel::shell
