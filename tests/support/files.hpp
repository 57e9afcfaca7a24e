// Reading and writing whole files in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::testing {

// The file's bytes as text; empty when it is missing or unreadable.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// The file's bytes; empty when it is missing or unreadable.
[[nodiscard]] std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
// The file's lines without their '\n'; a last line without one counts too.
[[nodiscard]] std::vector<std::string> read_lines(const std::filesystem::path& path);
// Replaces the file's content, creating its folder first; false on failure.
bool write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tolvarin::testing
