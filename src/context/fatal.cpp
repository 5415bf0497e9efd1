/*
 * Writes the whole message to standard error in one fwrite, then aborts without running exit
 * handlers.
 */
#include "context/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorel::context {

void fatal_parse_error(std::string_view what, std::string_view description) {
    std::string message;
    message.append(what).append(": expected parse result was an error: ").append(description).append("\n");
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::abort();
}

}  // namespace quorel::context
