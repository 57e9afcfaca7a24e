// Every test of this program lists the same private font folder: it is installed before any
// test runs, since fontconfig reads FONTCONFIG_FILE once per process.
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

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FontFolderEnvironment);

}  // namespace
