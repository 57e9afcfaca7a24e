// /etc/sysconfig/proxy (SUSE's shell-variable file): PROXY_ENABLED, HTTP_PROXY, HTTPS_PROXY,
// FTP_PROXY, SOCKS_PROXY, NO_PROXY, values optionally in double or single quotes.
#include "platform/system_proxy.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace tolvarin::platform {
namespace {

constexpr std::size_t kMaxLine = 4096;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

SystemProxyAnswer system_proxy_from_sysconfig(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(file.string() + ": " + std::strerror(errno));
    std::vector<std::string> env;
    bool enabled = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxLine) continue;
        auto t = trim(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.starts_with("export ")) t = trim(t.substr(7));
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = trim(t.substr(0, eq));
        const auto value = unquote(trim(t.substr(eq + 1)));
        if (name == "PROXY_ENABLED") {
            enabled = value == "yes";
            continue;
        }
        env.push_back(std::string(name) + "=" + std::string(value));
    }
    if (!enabled) return std::optional<SystemProxyReport>{};
    return system_proxy_from_environment(env);
}

}  // namespace tolvarin::platform
