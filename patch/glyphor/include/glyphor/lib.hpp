// The process-wide library state and the choice of one localized string.
//
// `factory()` is the one fontconfig configuration and FreeType library of the process, made on
// first use by a thread-safe one-time cell. fontconfig's configuration is replaced (never
// edited) when fontconfig reports that its font folders changed; holders of the old one keep it
// alive through their shared pointer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glyphor/error.hpp"

using FcConfig = struct _FcConfig;
using FT_Library = struct FT_LibraryRec_*;

namespace glyphor {

// One generation of fontconfig's configuration: what the system collection is listed from.
class Config {
  public:
    explicit Config(FcConfig* config, std::uint64_t generation);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    [[nodiscard]] FcConfig* get() const { return config_; }
    // Counts up from 1 each time the configuration is rebuilt.
    [[nodiscard]] std::uint64_t generation() const { return generation_; }

  private:
    FcConfig* config_;
    std::uint64_t generation_;
};

class Factory {
  public:
    // The current configuration. Thread-safe.
    [[nodiscard]] std::shared_ptr<const Config> config() const;
    // Rebuilds the configuration when fontconfig says its folders changed since it was made
    // (FcConfigUptoDate), and returns the configuration in force afterwards. Thread-safe;
    // concurrent callers get the same new configuration.
    [[nodiscard]] std::shared_ptr<const Config> refresh();

    // Runs `fn` with the FreeType library. FreeType lets faces be used on any thread but not
    // be created or destroyed concurrently in one library, so opening and closing faces goes
    // through here (under the library's lock).
    void with_freetype(const std::function<void(FT_Library)>& fn) const;

    // Loads fontconfig's configuration and starts FreeType; `factory()` keeps the one result.
    [[nodiscard]] static std::expected<std::unique_ptr<Factory>, Error> create();
    ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

  private:
    Factory();
    struct State;
    std::unique_ptr<State> state_;
};

// The process's factory; made on first use. If fontconfig or FreeType cannot start, the error
// is kept and every caller gets it.
[[nodiscard]] std::expected<Factory*, Error> factory();

// The user's locale as fontconfig writes language tags ("zh-cn"): the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, without its codeset and modifier, lower case,
// '_' as '-'. "C" and "POSIX" give the empty text. Read once per process.
[[nodiscard]] const std::string& user_locale();
// The same rule on a given value (for tests and for the once-per-process value above).
[[nodiscard]] std::string locale_from(std::string_view value);

// One string of a localized set and its language tag (fontconfig's FC_*LANG value).
struct LocalizedString {
    std::string text;
    std::string lang;
};

// The text for `locale`: a string tagged exactly `locale`, else one tagged with its language
// alone ("de" for "de-at"), else "en-us", else "en", else the first. None for an empty set.
[[nodiscard]] std::optional<std::string> pick_localized(std::span<const LocalizedString> strings,
                                                        std::string_view locale);
// The same for the user's locale.
[[nodiscard]] std::optional<std::string> pick_localized(std::span<const LocalizedString> strings);

}  // namespace glyphor
