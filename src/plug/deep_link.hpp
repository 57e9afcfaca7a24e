// Registration of the product's URL scheme with the desktop: a desktop entry in
// $XDG_DATA_HOME/applications that declares x-scheme-handler/<scheme> and starts the running
// executable with the URL, written at every start, then made the default handler with
// xdg-mime when that tool exists.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::plug {

// The Exec value of a desktop entry that runs `executable` with the URL (%u): the path quoted
// as the Desktop Entry format asks, then escaped as a string value. Fails for a path that the
// format cannot carry (a line break or another control character).
[[nodiscard]] std::expected<std::string, std::string> desktop_exec_line(
    const std::filesystem::path& executable);

// The whole desktop entry text for `scheme`.
[[nodiscard]] std::expected<std::string, std::string> desktop_entry(
    std::string_view scheme, const std::filesystem::path& executable);

// The file name of the entry for `scheme` ("tolvarin-<scheme>-handler.desktop").
[[nodiscard]] std::string desktop_entry_name(std::string_view scheme);

struct DeepLinkOptions {
    // Where entries go; empty: $XDG_DATA_HOME/applications (or ~/.local/share/applications).
    std::filesystem::path applications_dir;
    std::filesystem::path executable;  // empty: the running executable
    bool set_default = true;           // run xdg-mime default
};

// Writes (replacing) the entry for `scheme`; then asks xdg-mime to make it the default
// handler, where a missing or failing xdg-mime is only a warning. The error text names the
// step and the system's reason.
[[nodiscard]] std::expected<void, std::string> register_scheme(std::string_view scheme,
                                                               const DeepLinkOptions& options = {});

}  // namespace tolvarin::plug
