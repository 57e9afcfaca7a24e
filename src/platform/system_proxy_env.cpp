// Proxy settings from *_proxy environment variables (names compared in lower case), and the
// combination of the three sources.
#include "platform/system_proxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace tolvarin::platform {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<std::string> process_environment() {
    std::vector<std::string> out;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

std::optional<SystemProxyReport> system_proxy_from_environment(
    const std::vector<std::string>& environment) {
    SystemProxyReport report;
    std::optional<std::string> no_proxy;
    // Upper- and lower-case spellings may both be set; the lower-case one wins, as curl and
    // most tools on this platform prefer it.
    std::map<std::string, std::pair<bool, std::string>>
        seen;  // key -> (from lower-case name, value)
    for (const auto& entry : environment) {
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq + 1 == entry.size()) continue;  // unset or empty
        const std::string_view name(entry.data(), eq);
        const std::string key = lower(name);
        if (!key.ends_with("_proxy") || key.size() == 6) continue;
        const bool lower_name = name == key;
        auto& slot = seen[key.substr(0, key.size() - 6)];
        if (!slot.second.empty() && slot.first && !lower_name) continue;
        slot = {lower_name, entry.substr(eq + 1)};
    }
    for (auto& [key, value] : seen) {
        if (key == "no") {
            no_proxy = value.second;
            continue;
        }
        report.proxies[key] = value.second;
    }
    if (report.proxies.empty()) return std::nullopt;
    if (no_proxy) {
        std::string_view rest = *no_proxy;
        while (true) {
            const auto comma = rest.find(',');
            const auto piece = trim(rest.substr(0, comma));
            if (piece == "<local>")
                report.bypass_local = true;
            else if (!piece.empty())
                report.bypass.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return report;
}

SystemProxyAnswer system_proxy_report(const SystemProxySources& sources) {
    const auto env = sources.environment ? *sources.environment : process_environment();
    if (auto from_env = system_proxy_from_environment(env)) return from_env;
    std::error_code ec;
    if (std::filesystem::exists(sources.sysconfig_file, ec)) {
        auto from_file = system_proxy_from_sysconfig(sources.sysconfig_file);
        if (!from_file || *from_file) return from_file;
    }
    if (sources.use_gsettings) return system_proxy_from_gsettings(sources.gsettings_keyfile);
    return std::optional<SystemProxyReport>{};
}

}  // namespace tolvarin::platform
