/*
 * Paths of the source, build and fixture trees and of the app binary, fixed by compile-time
 * macros.
 */
#pragma once
#include <filesystem>

namespace quorel::test {
inline const std::filesystem::path source_dir{QUOREL_SOURCE_DIR};
inline const std::filesystem::path binary_dir{QUOREL_BINARY_DIR};
inline const std::filesystem::path fixtures_dir{QUOREL_FIXTURES_DIR};
inline const std::filesystem::path app_path{QUOREL_APP_PATH};
}  // namespace quorel::test
