// The per-run invoke key of the bridge.
#include "shell/bridge.hpp"
#include "shell/fatal.hpp"
#include "shell/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quorel::shell {

namespace {
constexpr std::string_view z85_alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

// Each whole group of four bytes, read most significant first, becomes five alphabet characters,
// the highest base-85 digit first; bytes after the last whole group are not encoded. So 16 bytes
// give 20 characters, and a group of four zero bytes gives "00000".
std::string z85_encode(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(size / 4 * 5);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                              (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = z85_alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::expected<void, int> os_random_bytes(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped;
        // EINTR is retried, and any other errno is returned at once.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::string make_invoke_key() {
    std::array<std::uint8_t, 16> bytes{};
    // A failure here is not recovered from: the process is ended through fatal, with the strerror
    // text of the errno.
    if (auto drawn = os_random_bytes(bytes); !drawn)
        fatal(std::string("failed to draw the bridge's invoke key from the OS random source: ") +
              std::strerror(drawn.error()));
    return z85_encode(bytes.data(), bytes.size());
}

}  // namespace quorel::shell
