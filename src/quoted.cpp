#include "log.hpp"

namespace quorel::log {

// Placeholder until the quoted form is written; see the bridge-commands work.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out.push_back('"');
    return out;
}

}  // namespace quorel::log
