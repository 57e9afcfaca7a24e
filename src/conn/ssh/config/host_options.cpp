// Turns the recorded ssh_config keywords of one host into its HostOptions.
#include "conn/ssh/config/host_options.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conn/ssh/config/cache.hpp"
#include "conn/ssh/config/paths.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::config";
// Extension algorithm names ("name@domain") longer than this are not SSH names.
constexpr std::size_t kMaxExtensionNameBytes = 64;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const std::vector<std::string>* entry(const HostParams& p, std::string_view key) {
    auto it = p.other.find(std::string(key));
    return it == p.other.end() ? nullptr : &it->second;
}

std::optional<std::string> first_lower(const std::vector<std::string>* e) {
    if (e == nullptr || e->empty()) return std::nullopt;
    return ascii_lower(e->front());
}

std::vector<std::filesystem::path> known_hosts_list(const std::vector<std::string>* e,
                                                    std::vector<std::filesystem::path> fallback) {
    if (e == nullptr) return fallback;
    if (e->size() == 1 && ascii_lower(e->front()) == "none") return {};
    std::vector<std::filesystem::path> out;
    for (const auto& arg : *e) {
        if (auto p = expand_home(arg)) out.push_back(std::move(*p));
    }
    return out;
}

HostOptions options_from(const HostParams& params) {
    HostOptions o;
    const auto strict = first_lower(entry(params, "stricthostkeychecking"));
    if (strict == "yes") {
        o.strict_host_key_checking = StrictHostKeyChecking::Yes;
    } else if (strict == "accept-new") {
        o.strict_host_key_checking = StrictHostKeyChecking::AcceptNew;
    } else if (strict == "no") {
        o.strict_host_key_checking = StrictHostKeyChecking::No;
    }
    o.hash_known_hosts = first_lower(entry(params, "hashknownhosts")) == "yes";
    o.user_known_hosts =
        known_hosts_list(entry(params, "userknownhostsfile"), user_known_hosts_path());
    o.global_known_hosts =
        known_hosts_list(entry(params, "globalknownhostsfile"), global_known_hosts_path());
    if (const auto* e = entry(params, "revokedhostkeys"); e != nullptr && !e->empty()) {
        o.revoked_host_keys = expand_home(e->front());
    }
    if (const auto* e = entry(params, "hostkeyalias"); e != nullptr && !e->empty()) {
        o.host_key_alias = e->front();
    }
    if (params.host_key_algorithms) {
        std::vector<std::string> kept;
        for (const auto& name : *params.host_key_algorithms) {
            if (is_supported_host_key_algorithm(name)) kept.push_back(name);
        }
        if (kept.empty()) {
            TLOG_WARN(kLogTarget,
                      "ssh_config: HostKeyAlgorithms after filtering is empty; falling back to {}",
                      fmt::join(default_host_key_algorithms(), " "));
        } else {
            o.host_key_algorithms = std::move(kept);
        }
    }
    return o;
}

}  // namespace

std::string_view variant_name(StrictHostKeyChecking v) {
    switch (v) {
        case StrictHostKeyChecking::Ask:
            return "Ask";
        case StrictHostKeyChecking::Yes:
            return "Yes";
        case StrictHostKeyChecking::AcceptNew:
            return "AcceptNew";
        case StrictHostKeyChecking::No:
            return "No";
    }
    return "Ask";
}

std::string_view wire_name(StrictHostKeyChecking v) {
    switch (v) {
        case StrictHostKeyChecking::Ask:
            return "ask";
        case StrictHostKeyChecking::Yes:
            return "yes";
        case StrictHostKeyChecking::AcceptNew:
            return "accept-new";
        case StrictHostKeyChecking::No:
            return "no";
    }
    return "ask";
}

bool is_supported_host_key_algorithm(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "ssh-dss",
        "ssh-rsa",
        "ssh-ed25519",
        "rsa-sha2-256",
        "rsa-sha2-512",
        "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521",
        "sk-ssh-ed25519@openssh.com",
        "sk-ecdsa-sha2-nistp256@openssh.com",
    };
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c > ' ';
    });
    return ascii && name.size() <= kMaxExtensionNameBytes &&
           name.find('@') != std::string_view::npos;
}

HostOptions fallback_host_options() {
    HostOptions o;
    o.user_known_hosts = user_known_hosts_path();
    o.global_known_hosts = global_known_hosts_path();
    return o;
}

HostOptions host_options(std::string_view host) {
    return options_from(cached_host_params(ascii_lower(host)));
}

boost::asio::awaitable<HostOptions> load_host_options(std::string host) {
    auto work = [host = std::move(host)]() -> std::optional<HostOptions> {
        try {
            return host_options(host);
        } catch (const std::exception& e) {
            TLOG_WARN(kLogTarget, "ssh_config load join failed: {}", e.what());
        } catch (...) {
            TLOG_WARN(kLogTarget, "ssh_config load join failed: {}", "unknown failure");
        }
        return std::nullopt;
    };
    // Made in its own statement: g++ 12 mishandles temporaries inside an awaited expression.
    auto op = runtime::run_blocking(std::move(work));
    auto result = co_await std::move(op);
    if (!result) co_return fallback_host_options();
    co_return std::move(*result);
}

}  // namespace tolvarin::conn::ssh::config
