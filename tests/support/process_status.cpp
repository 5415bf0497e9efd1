/*
 * Reads numeric fields of this process's /proc/self/status and restarts its peak resident size
 * through /proc/self/clear_refs.
 */
#include "support/process_status.hpp"

#include <fstream>
#include <string>

namespace quorel::test {

long self_status(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The ':' check keeps "Vm" from matching "VmRSS:"; std::stol skips the tab and stops at "
        // kB".
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

bool reset_peak_resident_size() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace quorel::test
