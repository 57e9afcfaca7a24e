// The drive registry: device ids, display names and the completion of mounts.
#include "rdp/drive/registry.hpp"

#include <mutex>

#include "core/log.hpp"

namespace tolvarin::rdp::drive {

namespace {

constexpr std::string_view DRIVE_TARGET = "tolvarin_desktop_lib::rdp::drive";
// The longest display name announced, in characters.
constexpr std::size_t MAX_NAME_CHARS = 32;
constexpr std::string_view FALLBACK_NAME = "DRIVE";

// The byte length of the UTF-8 sequence starting with `lead`, 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the text is valid UTF-8, and the byte offset after its first `chars` characters.
std::optional<std::size_t> utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    std::size_t counted = 0;
    std::size_t cut = text.size();
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = sequence_length(lead);
        if (n == 0 || i + n > text.size()) return std::nullopt;
        std::uint32_t cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not text.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (counted == chars) cut = std::min(cut, i);
        ++counted;
        i += n;
    }
    return cut;
}

}  // namespace

std::string drive_display_name(const std::filesystem::path& folder) {
    // "/data/share/" names "share"; "/" names nothing.
    std::filesystem::path p = folder;
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    const std::string last = p.has_relative_path() ? p.filename().string() : std::string();
    if (last.empty() || last == "." || last == "..") return std::string(FALLBACK_NAME);
    const auto cut = utf8_prefix(last, MAX_NAME_CHARS);
    if (!cut) return std::string(FALLBACK_NAME);
    return last.substr(0, *cut);
}

std::string_view state_name(DriveNotice::State state) {
    switch (state) {
        case DriveNotice::State::Waiting:
            return "waiting";
        case DriveNotice::State::Shared:
            return "shared";
        case DriveNotice::State::Refused:
            return "refused";
        case DriveNotice::State::Removed:
            return "removed";
    }
    return "removed";
}

void DriveRegistry::tell(const DriveEntry& entry, DriveNotice::State state,
                         std::string message) const {
    if (!observer_) return;
    observer_(DriveNotice{entry.device_id, entry.name, entry.path ? *entry.path : "", state,
                          std::move(message)});
}

void DriveRegistry::tell(std::optional<DriveNotice> notice) const {
    if (observer_ && notice) observer_(*notice);
}

std::pair<std::shared_ptr<DriveRegistry>, CleanupReceiver> DriveRegistry::make() {
    auto [tx, rx] = core::make_channel<std::uint32_t>(0);
    std::shared_ptr<DriveRegistry> registry(new DriveRegistry(std::move(tx)));
    return {std::move(registry), std::move(rx)};
}

MountAnnouncement DriveRegistry::announce_drive(const std::filesystem::path& folder) {
    const std::uint32_t id = next_device_id_.fetch_add(1, std::memory_order_relaxed);
    std::string name = drive_display_name(folder);
    DriveEntry entry{id, name, std::make_shared<const std::filesystem::path>(folder)};
    {
        std::unique_lock lock(mounts_mutex_);
        mounts_.insert_or_assign(id, entry);
    }
    tell(entry, DriveNotice::State::Waiting);
    return MountAnnouncement{id, std::move(name)};
}

MountAnnouncement DriveRegistry::register_mount(const std::filesystem::path& folder,
                                                MountReply::Sender reply) {
    auto announced = announce_drive(folder);
    MountReply::Sender replaced;
    {
        std::unique_lock lock(pending_mutex_);
        auto [it, inserted] = pending_.try_emplace(announced.device_id, std::move(reply));
        if (!inserted) {
            replaced = std::move(it->second);
            it->second = std::move(reply);
        }
    }
    // `replaced` is released here, outside the lock: its waiter sees the slot closed.
    return announced;
}

std::shared_ptr<const std::filesystem::path> DriveRegistry::root_for_device(
    std::uint32_t device_id) const {
    std::shared_lock lock(mounts_mutex_);
    auto it = mounts_.find(device_id);
    if (it == mounts_.end()) return nullptr;
    return it->second.path;
}

std::optional<DriveEntry> DriveRegistry::remove_mount(std::uint32_t device_id) {
    std::optional<DriveEntry> entry;
    {
        std::unique_lock lock(mounts_mutex_);
        auto it = mounts_.find(device_id);
        if (it == mounts_.end()) return std::nullopt;
        entry.emplace(std::move(it->second));
        mounts_.erase(it);
    }
    tell(*entry, DriveNotice::State::Removed);
    return entry;
}

void DriveRegistry::unmount(std::uint32_t device_id, DriveError error) {
    std::optional<MountReply::Sender> reply;
    {
        std::unique_lock lock(pending_mutex_);
        if (auto it = pending_.find(device_id); it != pending_.end()) {
            reply.emplace(std::move(it->second));
            pending_.erase(it);
        }
    }
    std::optional<DriveEntry> entry;
    {
        std::unique_lock lock(mounts_mutex_);
        if (auto it = mounts_.find(device_id); it != mounts_.end()) {
            entry.emplace(std::move(it->second));
            mounts_.erase(it);
        }
    }
    if (entry) tell(*entry, DriveNotice::State::Refused, error.to_string());
    if (reply) (void)reply->send(std::unexpected(std::move(error)));
}

void DriveRegistry::complete_mount(std::uint32_t device_id, std::uint32_t result_code,
                                   std::string_view status_name, std::string_view session_id) {
    const std::string rejection =
        result_code != 0 ? DriveError::rejected(status_name, session_id).message() : std::string();

    std::optional<DriveNotice> notice;  // told once the locks are released
    const auto noting = [&](const DriveEntry& entry, DriveNotice::State state) {
        notice = DriveNotice{entry.device_id, entry.name, entry.path ? *entry.path : "", state,
                             state == DriveNotice::State::Refused ? rejection : std::string()};
    };
    {
        std::unique_lock mounts_lock(mounts_mutex_);
        std::optional<MountReply::Sender> reply;
        {
            std::unique_lock pending_lock(pending_mutex_);
            if (auto it = pending_.find(device_id); it != pending_.end()) {
                reply.emplace(std::move(it->second));
                pending_.erase(it);
            }
        }
        auto entry = mounts_.find(device_id);

        if (result_code != 0) {
            if (entry != mounts_.end()) {
                noting(entry->second, DriveNotice::State::Refused);
                mounts_.erase(entry);
            }
            if (reply)
                (void)reply->send(std::unexpected(DriveError::rejected(status_name, session_id)));
            TLOG_WARN(DRIVE_TARGET, "Server rejected drive mount: device_id={}, {}", device_id,
                      rejection);
        } else if (reply && entry != mounts_.end()) {
            if (!reply->send(entry->second)) {
                noting(entry->second, DriveNotice::State::Shared);
            } else {
                TLOG_WARN(DRIVE_TARGET,
                          "Drive mount reply dropped (timeout?), scheduling cleanup unmount for "
                          "device_id={}",
                          device_id);
                bool queued = false;
                {
                    std::lock_guard lock(cleanup_mutex_);
                    queued = cleanup_tx_.try_send(device_id);
                }
                if (!queued) {
                    noting(entry->second, DriveNotice::State::Removed);
                    mounts_.erase(entry);
                    TLOG_WARN(DRIVE_TARGET,
                              "complete_mount: cleanup channel closed; removed local entry for "
                              "device_id={}",
                              device_id);
                }
            }
        } else if (reply) {
            (void)reply->send(std::unexpected(DriveError::entry_missing(device_id)));
            TLOG_WARN(DRIVE_TARGET,
                      "complete_mount: reply exists but no mount entry for device_id={}",
                      device_id);
        } else if (entry != mounts_.end()) {
            // Named at session start, or a repeated answer for a mounted drive: the drive
            // stays mounted, since the server now expects it served.
            noting(entry->second, DriveNotice::State::Shared);
        } else {
            TLOG_WARN(DRIVE_TARGET, "complete_mount: no pending state for device_id={}", device_id);
        }
    }
    tell(std::move(notice));
}

DriveRegistry::PendingReplies DriveRegistry::take_pending() {
    std::unique_lock lock(pending_mutex_);
    return std::exchange(pending_, {});
}

std::size_t DriveRegistry::mount_count() const {
    std::shared_lock lock(mounts_mutex_);
    return mounts_.size();
}

}  // namespace tolvarin::rdp::drive
