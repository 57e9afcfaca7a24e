// Our own updater: the build-time configuration, the check against the update server, and the
// download, verification and installation of one offered version.
//
// The manifest the server answers is a JSON object {"version", "notes", "url", "signature"}
// (status 200), or status 204 for "no update". `signature` is the Base64 of the package's
// minisign signature file. Only a version above the running one is an update. The package is
// a zip whose entries lie under the folder "tolvarin"; its executable is "tolvarin/tolvarin".
//
// All calls here block (network, files): run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvarin::util::update {

// Fixed when the program is built (the endpoint and key are never read from the environment,
// the store or a manifest); tests make their own.
struct UpdaterConfig {
    // HTTPS, with the placeholders {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    // The Base64 of a minisign public key file (152 characters); empty when none is built in.
    std::string public_key;
    std::string version;  // the running version
    std::string target;   // "linux"
    std::string arch;     // the machine, as uname reports it ("x86_64")
};

// The configuration compiled into this executable.
[[nodiscard]] UpdaterConfig build_config();

// The endpoint with its placeholders filled in; an error when it is not an HTTPS URL.
[[nodiscard]] std::expected<std::string, std::string> endpoint_url(const UpdaterConfig& config);

// One offered version, with what its download needs.
struct Update {
    std::string current;  // the running version
    std::string version;  // the offered one
    std::optional<std::string> notes;
    std::string url;        // of the package
    std::string file_name;  // the package's file name (the URL's last path segment)
    std::string signature;  // as the manifest gave it
    std::string public_key;
    std::optional<std::string> proxy;  // the proxy in force at the check, with credentials
};

// Asks the server. Nothing when there is no update. The error is the text of what failed.
[[nodiscard]] std::expected<std::optional<Update>, std::string> check_update(
    const UpdaterConfig& config, const std::optional<std::string>& proxy);

struct DownloadCallbacks {
    // Every piece of the body: its length and the announced length (none when unknown).
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
    // Once, after the last piece.
    std::function<void()> on_finish;
};

// Where packages are kept while they download, and where versions are installed.
struct InstallPlaces {
    std::filesystem::path downloads;  // $XDG_CACHE_HOME/com.tolvarin-desktop.app/updates
    std::filesystem::path app_data;   // $XDG_DATA_HOME/com.tolvarin-desktop.app
};
[[nodiscard]] std::expected<InstallPlaces, std::string> install_places();

// The largest package we download.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

// Downloads the package into a private file, verifies it against the update's public key and
// the trusted comment's file name, unpacks it into app_data/versions/<version> and points
// app_data/current at it. Nothing is unpacked unless the signature verifies.
[[nodiscard]] std::expected<void, std::string> download_and_install(
    const Update& update, const DownloadCallbacks& callbacks, const InstallPlaces& places);

// The executable that the last successful installation of this process put in place.
[[nodiscard]] std::optional<std::filesystem::path> installed_executable();

// What a restart starts: the installed executable, else this process's own.
[[nodiscard]] std::filesystem::path restart_executable();

}  // namespace tolvarin::util::update
