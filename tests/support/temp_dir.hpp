// A private temporary directory for one test, removed with everything in it when destroyed.
#pragma once

#include <filesystem>

namespace tolvarin::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tolvarin::testing
