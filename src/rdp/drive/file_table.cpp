// The open-file table: id allocation with wrap-around and the open-object limit.
#include "rdp/drive/file_table.hpp"

#include "core/log.hpp"

namespace tolvarin::rdp::drive {

namespace {
constexpr std::string_view FILE_TABLE_TARGET = "tolvarin_desktop_lib::rdp::drive::file_table";
constexpr std::uint32_t LAST_ID = 0xFFFFFFFF;
}  // namespace

std::optional<std::uint32_t> FileTable::insert(FileEntry entry) {
    if (entries_.size() >= MAX_OPEN) {
        TLOG_WARN(FILE_TABLE_TARGET, "FileTable: refusing insert — {} open files (limit {})",
                  entries_.size(), MAX_OPEN);
        return std::nullopt;  // `entry` closes its handles here
    }
    std::uint32_t candidate = next_file_id_;
    std::uint32_t id = 0;
    // At most MAX_OPEN - 1 ids are taken, so this ends within that many steps.
    for (;;) {
        if (candidate == LAST_ID) {
            next_file_id_ = 1;
            if (!entries_.contains(LAST_ID)) {
                id = LAST_ID;
                break;
            }
            candidate = 1;
        }
        next_file_id_ = candidate + 1;
        if (!entries_.contains(candidate)) {
            id = candidate;
            break;
        }
        candidate = next_file_id_;
    }
    entries_.emplace(id, std::move(entry));
    return id;
}

const FileEntry* FileTable::get(std::uint32_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

FileEntry* FileTable::get_mut(std::uint32_t id) {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<FileEntry> FileTable::remove(std::uint32_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    FileEntry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
}

}  // namespace tolvarin::rdp::drive
