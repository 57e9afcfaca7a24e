#include "glyphor/lib.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace glyphor {
namespace {

TEST(Locale, FromEnvironmentValue) {
    const struct {
        const char* value;
        const char* locale;
    } cases[] = {
        {"zh_CN.UTF-8", "zh-cn"},
        {"de_AT@euro", "de-at"},
        {"en_US", "en-us"},
        {"fr", "fr"},
        {"C", ""},
        {"POSIX", ""},
        {"C.UTF-8", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(locale_from(c.value), c.locale);
    }
}

TEST(PickLocalized, UserLocaleThenEnglishThenFirst) {
    const std::vector<LocalizedString> full = {
        {"Standard", "de"}, {"Regular", "en"}, {"Normal", "fr"}, {"常规", "zh-cn"}};
    const std::vector<LocalizedString> us = {{"Standard", "de"}, {"Regular", "en-US"}};
    const std::vector<LocalizedString> none = {{"Normal", "fr"}, {"Standard", "de"}};
    const struct {
        const std::vector<LocalizedString>* strings;
        const char* locale;
        const char* want;
    } cases[] = {
        {&full, "zh-cn", "常规"},      // the user's locale, exactly
        {&full, "de-at", "Standard"},  // its language alone
        {&full, "ja-jp", "Regular"},   // English ("en")
        {&us, "ja-jp", "Regular"},     // English ("en-us", any case)
        {&none, "ja-jp", "Normal"},    // the first
        {&none, "", "Normal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(pick_localized(*c.strings, c.locale), c.want);
    }
    EXPECT_EQ(pick_localized(std::vector<LocalizedString>{}, "en"), std::nullopt);
}

TEST(Factory, OneForTheProcess) {
    auto first = factory();
    auto second = factory();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, *second);
    // Nothing changed on disk: refreshing keeps the configuration.
    auto config = (*first)->config();
    EXPECT_EQ((*first)->refresh(), config);
}

}  // namespace
}  // namespace glyphor
