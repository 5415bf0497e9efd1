/*
 * Creates a uniquely named private temporary folder through mkdtemp, which TempDir then deletes
 * recursively when it is destroyed.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quorel::test {

std::filesystem::path make_temporary_directory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are swallowed, so destruction never throws.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorel::test
