// A private fontconfig setup for font tests: a configuration that names only a fixture folder
// and a cache folder in a temporary directory, installed through FONTCONFIG_FILE before the
// process's first use of fontconfig, so no result depends on the machine's fonts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvarin::testing {

// The committed fixture fonts (written by patch/glyphor/tests/fixtures/make_fixtures.py).
[[nodiscard]] std::filesystem::path font_fixture(const std::string& name);
// Fonts of Debian packages the tests use (fonts-inter-variable, fonts-dejavu-core).
inline constexpr const char* kInterVariable =
    "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kDejaVuSansBold =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

class FontFolder {
  public:
    // Copies `fonts` into the folder, writes the configuration and sets FONTCONFIG_FILE.
    explicit FontFolder(const std::vector<std::filesystem::path>& fonts);
    // The fixture fonts, Inter and two DejaVu faces: what the font tests list.
    [[nodiscard]] static std::vector<std::filesystem::path> standard_fonts();

    [[nodiscard]] const std::filesystem::path& fonts() const { return fonts_; }
    [[nodiscard]] const std::filesystem::path& config_file() const { return config_; }
    // Copies `font` in (or removes the copy) and dates the folder now. fontconfig notices the
    // change once the clock has passed the second of its last scan: wait for it with a limit.
    void add(const std::filesystem::path& font);
    void remove(const std::string& file_name);
    // Dates the folder now again: a change made within the second of fontconfig's last scan is
    // seen once a later touch falls in a later second.
    void touch();

  private:
    TempDir dir_;
    std::filesystem::path fonts_;
    std::filesystem::path config_;
};

}  // namespace tolvarin::testing
