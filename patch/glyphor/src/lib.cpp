// The process's fontconfig configuration and FreeType library, the user's locale and the choice
// of a localized string.
#include "glyphor/lib.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace glyphor {

std::string_view kind_name(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::InvalidArgument:
            return "invalid argument";
        case Error::Kind::UnknownKey:
            return "unknown key";
        case Error::Kind::NotImplemented:
            return "not implemented";
        case Error::Kind::NotFound:
            return "not found";
        case Error::Kind::Unreadable:
            return "unreadable";
        case Error::Kind::Library:
            return "library failure";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "unknown";
}

// The detail replaces the kind's name and is not added to it: NotFound with an empty detail reads
// "not found", with any other detail just that detail.
std::string Error::to_string() const {
    return detail.empty() ? std::string(kind_name(kind)) : detail;
}

Config::Config(FcConfig* config, std::uint64_t generation)
    : config_(config), generation_(generation) {}

// Runs when the last shared_ptr goes, so a configuration replaced by refresh stays valid for
// callers still holding it.
Config::~Config() {
    if (config_ != nullptr) FcConfigDestroy(config_);
}

// Two separate locks, so that work in FreeType does not hold up callers that only want the
// configuration.
struct Factory::State {
    mutable std::mutex config_mutex;
    std::shared_ptr<const Config> config;
    mutable std::mutex freetype_mutex;
    FT_Library freetype = nullptr;
};

Factory::Factory() : state_(std::make_unique<State>()) {}

Factory::~Factory() {
    if (state_->freetype != nullptr) FT_Done_FreeType(state_->freetype);
}

// Hands out a counted snapshot. A later refresh swaps the pointer in the state and leaves this one
// untouched.
std::shared_ptr<const Config> Factory::config() const {
    std::lock_guard lock(state_->config_mutex);
    return state_->config;
}

std::shared_ptr<const Config> Factory::refresh() {
    std::lock_guard lock(state_->config_mutex);
    // When nothing has changed the same object comes back with the same generation; a successful
    // reload raises it by one, for example from 1 to 2. The lock is held throughout, so config()
    // waits for a reload in progress.
    if (FcConfigUptoDate(state_->config->get()) == FcTrue) return state_->config;
    // A configuration that cannot be rebuilt keeps the old one: stale is better than none.
    FcConfig* fresh = FcInitLoadConfigAndFonts();
    if (fresh == nullptr) return state_->config;
    state_->config = std::make_shared<Config>(fresh, state_->config->generation() + 1);
    return state_->config;
}

// The callback runs with the lock held and the mutex is not recursive. Calling with_freetype again
// from inside, directly or through open_face or close_face, would deadlock.
void Factory::with_freetype(const std::function<void(FT_Library)>& fn) const {
    std::lock_guard lock(state_->freetype_mutex);
    fn(state_->freetype);
}

std::expected<std::unique_ptr<Factory>, Error> Factory::create() {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
        return std::unexpected(
            Error{Error::Kind::Library, "fontconfig: cannot load configuration"});
    }
    // Owned before FreeType starts, so that a failure there still destroys the configuration on
    // return.
    auto owned = std::make_shared<Config>(config, 1);
    FT_Library library = nullptr;
    if (FT_Error e = FT_Init_FreeType(&library); e != 0) {
        return std::unexpected(Error{Error::Kind::Library, fmt::format("FT_Init_FreeType: {}", e)});
    }
    std::unique_ptr<Factory> made(new Factory());
    made->state_->config = std::move(owned);
    made->state_->freetype = library;
    return made;
}

std::expected<Factory*, Error> factory() {
    // A function-local static is the one-time cell: concurrent first callers wait for the one
    // creation and all see its result, failure included.
    static const std::expected<std::unique_ptr<Factory>, Error> made = Factory::create();
    // A failed creation is kept for the life of the process: later calls get a copy of the same
    // error and do not try again.
    if (!made) return std::unexpected(made.error());
    return made->get();
}

// Turns a POSIX locale name into a lower-case language tag: "de_DE.UTF-8" loses its suffix and
// becomes "de-de". "C.UTF-8" is cut to "C" and gives the empty string, meaning no preference.
std::string locale_from(std::string_view value) {
    value = value.substr(0, value.find_first_of(".@"));
    if (value == "C" || value == "POSIX") return {};
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // tolower is undefined for negative values, hence the cast to unsigned char first.
        out.push_back(c == '_' ? '-'
                               : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

const std::string& user_locale() {
    static const std::string locale = [] {
        // The first variable that is set and not empty decides alone. With LC_ALL=C and LANG=de_DE
        // the result is empty and LANG is not consulted. The environment is read once, so later
        // changes have no effect.
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            if (value != nullptr && *value != '\0') return locale_from(value);
        }
        return std::string();
    }();
    return locale;
}

namespace {

bool same_tag(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal would otherwise read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const LocalizedString* find_tag(std::span<const LocalizedString> strings, std::string_view tag) {
    // An empty tag matches nothing, so an empty locale moves on to the English fallbacks and does
    // not pick up a string without a language.
    if (tag.empty()) return nullptr;
    for (const auto& s : strings) {
        if (same_tag(s.lang, tag)) return &s;
    }
    return nullptr;
}

}  // namespace

// Falls back step by step: for "de-at" it tries "de-at", "de", "en-us", "en" and then the first
// string. Only an empty list gives no value.
std::optional<std::string> pick_localized(std::span<const LocalizedString> strings,
                                          std::string_view locale) {
    if (strings.empty()) return std::nullopt;
    const LocalizedString* found = find_tag(strings, locale);
    // fontconfig tags most names by language alone ("de"), so a regional locale also takes its
    // language's string before falling back to English.
    if (found == nullptr) found = find_tag(strings, locale.substr(0, locale.find('-')));
    if (found == nullptr) found = find_tag(strings, "en-us");
    if (found == nullptr) found = find_tag(strings, "en");
    if (found == nullptr) found = &strings.front();
    return found->text;
}

std::optional<std::string> pick_localized(std::span<const LocalizedString> strings) {
    return pick_localized(strings, user_locale());
}

}  // namespace glyphor
