// Building and writing FileInfo records.
#include "file/core/file_info.hpp"

#include <time.h>

#include <array>

#include <fmt/format.h>

namespace tolvarin::file {

namespace {

namespace fs = platform::fs;
using corvash::sftp::FileAttributes;

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMilli = 10'000;
constexpr std::string_view kBeforeEpoch = "second time provided was later than self";
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::expected<std::uint64_t, FileInfoError> millis_of(std::int64_t ticks) {
    if (ticks < fs::kUnixEpochTicks)
        return std::unexpected(FileInfoError{std::string(kBeforeEpoch)});
    const std::int64_t since = ticks - fs::kUnixEpochTicks;
    return static_cast<std::uint64_t>(since / kTicksPerSecond * 1000 +
                                      since % kTicksPerSecond / kTicksPerMilli);
}

std::string rights_of(std::uint32_t permissions) {
    static constexpr char kLetters[] = "rwxrwxrwx";
    std::string out(9, '-');
    for (int i = 0; i < 9; ++i) {
        if (permissions & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
    }
    return out;
}

// "%b %d %R" in the C locale, at the machine's offset in effect at that instant. Written by
// hand so that the process's locale cannot change the month's name.
std::string date_of(std::uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{} {:02} {:02}:{:02}", kMonths[static_cast<std::size_t>(local.tm_mon)],
                       local.tm_mday, local.tm_hour, local.tm_min);
}

std::expected<FileInfo, FileInfoError> from_remote(const FileAttributes& a, std::string name) {
    if (!a.mtime) return std::unexpected(FileInfoError{"[remote] modified: invalid data"});
    if (!a.atime) return std::unexpected(FileInfoError{"[remote] accessed: invalid data"});
    FileInfo info;
    const std::uint32_t type = a.permissions.value_or(0) & corvash::sftp::kFileTypeMask;
    if (a.permissions && type == corvash::sftp::kTypeDirectory) {
        info.type = "d";
    } else if (a.permissions && type == corvash::sftp::kTypeSymlink) {
        info.type = "l";
    } else {
        info.type = "-";
    }
    info.size = a.size.value_or(0);
    info.modify_time = std::uint64_t{*a.mtime} * 1000;
    info.access_time = std::uint64_t{*a.atime} * 1000;
    info.owner = a.uid;
    info.group = a.gid;
    if (a.permissions) {
        info.rights = rights_of(*a.permissions);
        info.longname =
            fmt::format("{} 0 {} {} {} {} {}", *info.rights, a.user.value_or("unknown"),
                        a.group.value_or("unknown"), info.size, date_of(*a.mtime), name);
    }
    info.name = std::move(name);
    return info;
}

std::expected<FileInfo, FileInfoError> from_local(const fs::LocalMetadata& m, std::string name) {
    FileInfo info;
    // A link to a directory is a link: the directory test excludes links.
    if (m.is_dir() && !m.is_symlink()) {
        info.type = "d";
    } else if (m.is_symlink()) {
        info.type = "l";
    } else {
        info.type = "-";
    }
    auto modified = millis_of(m.last_write);
    if (!modified) return std::unexpected(modified.error());
    auto accessed = millis_of(m.last_access);
    if (!accessed) return std::unexpected(accessed.error());
    info.modify_time = *modified;
    info.access_time = *accessed;
    info.size = m.size;
    info.name = std::move(name);
    return info;
}

template <class T>
shell::OrderedJson or_null(const std::optional<T>& v) {
    return v ? shell::OrderedJson(*v) : shell::OrderedJson(nullptr);
}

}  // namespace

std::expected<FileInfo, FileInfoError> file_info(const Metadata& metadata, std::string name) {
    if (const auto* remote = std::get_if<FileAttributes>(&metadata))
        return from_remote(*remote, std::move(name));
    return from_local(std::get<fs::LocalMetadata>(metadata), std::move(name));
}

FileInfo drive_info(char letter) {
    FileInfo info;
    info.type = "p";
    info.name = fmt::format("{}:/", letter);
    return info;
}

shell::OrderedJson file_info_value(const FileInfo& info) {
    shell::OrderedJson j = shell::OrderedJson::object();
    j["type"] = info.type;
    j["name"] = info.name;
    j["size"] = info.size;
    j["modifyTime"] = info.modify_time;
    j["accessTime"] = info.access_time;
    j["owner"] = or_null(info.owner);
    j["group"] = or_null(info.group);
    j["rights"] = or_null(info.rights);
    j["longname"] = or_null(info.longname);
    return j;
}

std::string file_info_json(const FileInfo& info) {
    // Names come from lossy decoding, so they are valid UTF-8; replace stays a safety net.
    return file_info_value(info).dump(-1, ' ', false, shell::OrderedJson::error_handler_t::replace);
}

std::expected<void, std::string> entries_json_response(const shell::Channel& channel,
                                                       std::vector<FileInfo> entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) text += ',';
        text += file_info_json(entries[i]);
    }
    text += ']';
    if (!channel.send_text(std::move(text)))
        return std::unexpected(std::string("the channel's web view is gone"));
    return {};
}

}  // namespace tolvarin::file
