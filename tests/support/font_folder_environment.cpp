// The test environment of the programs that list fonts: one private font folder, installed
// before any test runs, since fontconfig reads FONTCONFIG_FILE once per process.
#include <gtest/gtest.h>

#include <memory>

#include "support/font_folder.hpp"

namespace {

class FontFolderEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        folder = std::make_unique<tolvarin::testing::FontFolder>(
            tolvarin::testing::FontFolder::standard_fonts());
    }
    void TearDown() override { folder.reset(); }
    std::unique_ptr<tolvarin::testing::FontFolder> folder;
};

FontFolderEnvironment* const kEnvironment = static_cast<FontFolderEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new FontFolderEnvironment));

}  // namespace

namespace tolvarin::testing {
FontFolder& test_font_folder() {
    return *kEnvironment->folder;
}
}  // namespace tolvarin::testing
