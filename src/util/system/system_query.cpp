// first_version's log search and port_available's answer.
#include "util/system/system_query.hpp"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/log_format.hpp"
#include "platform/port_probe.hpp"
#include "pure/utf8.hpp"

namespace tolvarin::util::system {
namespace {

constexpr std::string_view kBannerTarget = "tolvarin_desktop_lib:";
constexpr std::string_view kBannerFence = "======= ";
// Read buffer of the line reader: lines are consumed in pieces of this size.
constexpr std::size_t kReadBuffer = 65'536;

// The next blank-separated token of `s`, skipping leading blanks; `s` moves past it.
std::string_view next_token(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const auto end = s.find(' ');
    const auto token = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end + 1);
    return token;
}

bool is_level(std::string_view t) {
    return t == "ERROR" || t == "WARN" || t == "INFO" || t == "DEBUG" || t == "TRACE";
}

}  // namespace

std::optional<std::string> banner_version(std::string_view line) {
    std::string_view rest = line;
    if (next_token(rest).empty()) return std::nullopt;                              // time
    if (!is_level(next_token(rest))) return std::nullopt;                           // level
    if (next_token(rest) != kBannerTarget) return std::nullopt;                     // target
    if (next_token(rest).find(':') == std::string_view::npos) return std::nullopt;  // file:line
    if (!rest.starts_with(kBannerFence)) return std::nullopt;
    rest.remove_prefix(kBannerFence.size());
    if (!rest.starts_with(kBannerMarker)) return std::nullopt;
    rest.remove_prefix(kBannerMarker.size());
    return std::string(rest.substr(0, rest.find_first_of(", ")));
}

std::optional<std::string> find_first_version(const std::filesystem::path& log_dir) {
    std::vector<std::string> names;
    for (int n = log::kArchivesKept; n >= 1; --n)
        names.push_back(log::archive_file_name(static_cast<std::uint64_t>(n)));
    names.push_back(log::current_file_name());
    std::vector<char> buffer(kReadBuffer);
    for (const auto& name : names) {
        std::ifstream in(log_dir / name, std::ios::binary);
        if (!in) continue;
        in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (utf8_error(line)) break;  // the rest of this file is not read
            if (auto version = banner_version(line)) return version;
        }
    }
    return std::nullopt;
}

std::expected<void, command::CommandError> check_port_available(std::uint16_t port) {
    const std::error_code ec = platform::probe_loopback_port(port);
    if (!ec) return {};
    if (ec == std::errc::address_in_use)
        return std::unexpected(command::CommandError::already_exists(fmt::format("port {}", port)));
    if (ec == std::errc::permission_denied)
        return std::unexpected(command::CommandError::permission_denied(
            fmt::format("port {}: {}", port, ec.message())));
    return std::unexpected(
        command::CommandError::internal_error(fmt::format("bind port {}: {}", port, ec.message())));
}

}  // namespace tolvarin::util::system
