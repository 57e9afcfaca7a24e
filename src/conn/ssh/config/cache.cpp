// The ssh_config cache: stamps, loading and the freshness check.
#include "conn/ssh/config/cache.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "conn/ssh/config/paths.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tolvarin::conn::ssh::config {
namespace {

constexpr const char* kLogTarget = "tolvarin_desktop_lib::conn::ssh::config";

using Stamp = std::optional<std::int64_t>;

struct SshConfigCache {
    std::mutex mutex;
    std::optional<SshConfig> config;
    Stamp user_stamp;
    Stamp machine_stamp;
};

SshConfigCache& cache() {
    // Never destroyed: background loads may still finish while the process ends.
    static auto* instance = new SshConfigCache();  // NOLINT(cppcoreguidelines-owning-memory)
    return *instance;
}

std::atomic<std::uint64_t> g_loads{0};

Stamp stamp_of(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(*path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(t.time_since_epoch().count());
}

boost::asio::awaitable<void> preload_task() {
    auto work = [] {
        try {
            load_ssh_config();
        } catch (...) {
            // The outcome of the preload is ignored; a query will load again.
        }
    };
    auto op = runtime::run_blocking(std::move(work));
    co_await std::move(op);
}

}  // namespace

const std::vector<std::string>& default_host_key_algorithms() {
    static const std::vector<std::string> kDefaults = {
        "ssh-ed25519",
        "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521",
        "rsa-sha2-512",
        "rsa-sha2-256",
        "ssh-rsa",
    };
    return kDefaults;
}

SshConfig new_ssh_config() {
    return SshConfig(DefaultAlgorithms{default_host_key_algorithms()});
}

SshConfig parse_ssh_config(SshConfig config, const std::filesystem::path& path,
                           ConfigOrigin origin) {
    auto text = read_config_file(path);
    if (!text) {
        if (text.error() != std::errc::no_such_file_or_directory) {
            TLOG_WARN(kLogTarget, "ssh_config `{}` not readable: {}", path.string(),
                      text.error().message());
        }
        return config;
    }
    SourceInfo source{path, path.parent_path(),
                      origin == ConfigOrigin::User ? home_dir() : std::nullopt};
    // parse_text leaves the configuration untouched on failure: the file contributes nothing.
    if (auto r = config.parse_text(*text, source); !r) {
        TLOG_WARN(kLogTarget, "ssh_config `{}` parse failed: {}", path.string(),
                  r.error().to_string());
    }
    return config;
}

void load_ssh_config() {
    const auto paths = ssh_config_paths();
    // Stamps first: an edit landing during the parse is seen by the next freshness check.
    const Stamp user_stamp = stamp_of(paths.user);
    const Stamp machine_stamp = stamp_of(paths.machine);
    SshConfig config = new_ssh_config();
    if (paths.user) config = parse_ssh_config(std::move(config), *paths.user, ConfigOrigin::User);
    if (paths.machine) {
        config = parse_ssh_config(std::move(config), *paths.machine, ConfigOrigin::Machine);
    }
    SshConfigCache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        c.config = std::move(config);
        c.user_stamp = user_stamp;
        c.machine_stamp = machine_stamp;
    }
    g_loads.fetch_add(1, std::memory_order_relaxed);
}

void preload_ssh_config() {
    runtime::spawn(preload_task());
}

HostParams cached_host_params(std::string_view host) {
    SshConfigCache& c = cache();
    bool stale = false;
    {
        std::lock_guard lock(c.mutex);
        if (!c.config) {
            stale = true;
        } else {
            const auto paths = ssh_config_paths();
            stale =
                stamp_of(paths.user) != c.user_stamp || stamp_of(paths.machine) != c.machine_stamp;
        }
    }
    if (stale) load_ssh_config();
    const std::string env_user = local_user_name();
    std::lock_guard lock(c.mutex);
    if (!c.config) return HostParams{};
    return c.config->query(host, QueryEnv{env_user});
}

std::uint64_t ssh_config_load_count() {
    return g_loads.load(std::memory_order_relaxed);
}

}  // namespace tolvarin::conn::ssh::config
