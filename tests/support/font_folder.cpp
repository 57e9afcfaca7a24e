/*
 * Builds a font folder, a cache folder and a configuration naming both in a temporary directory,
 * then points FONTCONFIG_FILE at that configuration. Fonts are stored flat under their file names.
 * Later additions and removals go through the same folder and end by renewing its time, which is
 * how fontconfig is made to notice them.
 */
#include "support/font_folder.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolvarin::testing {

std::filesystem::path font_fixture(const std::string& name) {
    return std::filesystem::path(TOLVARIN_SOURCE_DIR) / "patch/glyphor/tests/fixtures" / name;
}

std::vector<std::filesystem::path> FontFolder::standard_fonts() {
    std::vector<std::filesystem::path> out;
    for (const char* name : {"plain-nostyle.ttf", "gappy-vf.ttf", "pair.ttc", "broken-name.ttf",
                             "arial-lower.ttf", "arial-upper.ttf", "zed.ttf", "zed2.ttf"}) {
        out.push_back(font_fixture(name));
    }
    out.emplace_back(kInterVariable);
    out.emplace_back(kDejaVuSans);
    out.emplace_back(kDejaVuSansBold);
    return out;
}

FontFolder::FontFolder(const std::vector<std::filesystem::path>& fonts)
    : fonts_(dir_.path() / "fonts"), config_(dir_.path() / "fonts.conf") {
    std::filesystem::create_directories(fonts_);
    std::filesystem::create_directories(dir_.path() / "cache");
    for (const auto& font : fonts) {
        // Without an overwrite option the copy throws if the name is taken, so two fonts with the
        // same file name cannot both be listed; a missing source throws too.
        std::filesystem::copy_file(font, fonts_ / font.filename());
    }
    std::ofstream conf(config_);
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
         << "<fontconfig>\n  <dir>" << fonts_.string() << "</dir>\n  <cachedir>"
         << (dir_.path() / "cache").string() << "</cachedir>\n</fontconfig>\n";
    // Closing first flushes the buffer, so a failed write shows in the stream state before the
    // variable names the file.
    conf.close();
    if (!conf) throw std::runtime_error("cannot write the fontconfig configuration");
    setenv("FONTCONFIG_FILE", config_.c_str(), 1);
}

void FontFolder::add(const std::filesystem::path& font) {
    // Overwriting a file in place leaves the folder's own time as it was, so a replaced font needs
    // the touch below.
    std::filesystem::copy_file(font, fonts_ / font.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    touch();
}

void FontFolder::remove(const std::string& file_name) {
    // A name that is not there is no error; the folder is still touched.
    std::filesystem::remove(fonts_ / file_name);
    touch();
}

void FontFolder::touch() {
    // fontconfig ignores folder times in the future and compares whole seconds, so the change
    // is dated now; a caller waits (bounded) until the next second makes it visible.
    utimes(fonts_.c_str(), nullptr);
}

}  // namespace tolvarin::testing
