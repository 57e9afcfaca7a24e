// The system proxy facility: what the operating system says about proxies, as a map from
// lower-case keys ("http", "https", "all", "socks", "*") to address texts plus bypass
// entries. Three sources, the first that yields a configuration wins: the *_proxy
// environment variables, /etc/sysconfig/proxy, and the GNOME proxy settings (GSettings),
// which stand where the Windows Internet Settings stand in the registry.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvarin::platform {

struct SystemProxyReport {
    std::map<std::string, std::string> proxies;
    std::vector<std::string> bypass;
    // The special bypass entry "<local>" was present (kept out of `bypass`).
    bool bypass_local = false;
};

struct SystemProxySources {
    // The environment as NAME=value texts; nothing means the process environment.
    std::optional<std::vector<std::string>> environment;
    std::filesystem::path sysconfig_file = "/etc/sysconfig/proxy";
    // GSettings: false skips it; a keyfile path reads that file through GLib's keyfile
    // backend instead of the user's default backend.
    bool use_gsettings = true;
    std::optional<std::filesystem::path> gsettings_keyfile;
};

// Nothing when no source has a configuration; an error text when a source failed.
using SystemProxyAnswer = std::expected<std::optional<SystemProxyReport>, std::string>;

[[nodiscard]] SystemProxyAnswer system_proxy_report(const SystemProxySources& sources = {});

// The three sources, each on its own (exposed for tests and for the combined report).
[[nodiscard]] std::optional<SystemProxyReport> system_proxy_from_environment(
    const std::vector<std::string>& environment);
[[nodiscard]] SystemProxyAnswer system_proxy_from_sysconfig(const std::filesystem::path& file);
[[nodiscard]] SystemProxyAnswer system_proxy_from_gsettings(
    const std::optional<std::filesystem::path>& keyfile);

// The process environment as NAME=value texts.
[[nodiscard]] std::vector<std::string> process_environment();

}  // namespace tolvarin::platform
