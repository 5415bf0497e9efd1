#pragma once
// A private temporary folder (mode 0700) removed with everything in it when the owner goes.
#include <filesystem>
#include <string_view>

namespace quorel::test {

// Makes <temp>/<prefix>.XXXXXX; throws std::system_error when it cannot.
std::filesystem::path make_temporary_directory(std::string_view prefix);

class TempDir {
public:
    explicit TempDir(std::string_view prefix) : path_(make_temporary_directory(prefix)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorel::test
