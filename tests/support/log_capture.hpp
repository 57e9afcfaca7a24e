// The process logger pointed at a private folder for one test, and its lines read back after
// a flush, so that a test can check what was logged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvarin::testing {

// Installs the logger into a temporary folder; a failure to install fails the calling test.
// The logger is process-wide: one capture at a time. After the capture ends the logger keeps
// writing into its (removed) folder until the next one is installed.
class LogCapture {
  public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] bool installed() const { return installed_; }
    [[nodiscard]] const std::filesystem::path& directory() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path file() const { return dir_.path() / "tolvarin.log"; }
    // Waits (at most two seconds, else fails the calling test) until every record queued so far
    // is in the file, then reads it.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::vector<std::string> lines() const;
    // The first line that contains `needle`, or "".
    [[nodiscard]] std::string line_with(std::string_view needle) const;
    // How many lines contain `needle`.
    [[nodiscard]] std::size_t count(std::string_view needle) const;

  private:
    TempDir dir_;
    bool installed_ = false;
};

}  // namespace tolvarin::testing
