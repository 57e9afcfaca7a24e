// Device announce entries and the device list.
#include "tessel/rdpdr/devices.hpp"

#include <algorithm>

#include "tessel/core/codec.hpp"

namespace tessel::rdpdr {

// Builds device announce entries, writes them to the wire and keeps the list of devices the client
// has announced. A drive entry carries its name twice: a short DOS name cut down from the display
// name, and the full display name as NUL-terminated device data. DeviceAnnounceHeader::drive makes
// both, and Devices::push then changes the short name if a listed drive already has it, so a short
// name is final only once the entry is in the list. Here the short name is cut to leave at least
// one zero byte in its fixed-size field, whose room the caller must have checked.
void PreferredDosName::encode_unchecked(core::WriteCursor& dst) const {
    const std::size_t n = std::min(text.size(), SIZE - 1);
    dst.write_slice({reinterpret_cast<const std::uint8_t*>(text.data()), n});
    dst.write_zeros(SIZE - n);
}

std::expected<void, core::EncodeError> DeviceAnnounceHeader::encode(core::WriteCursor& dst) const {
    constexpr std::string_view ctx = "DeviceAnnounceHeader";
    // Done before the first write, so a data size that does not fit 32 bits leaves the output
    // untouched. The later checks go field by field, and a failure there can leave the earlier
    // fields written.
    auto data_len = core::cast_length<std::uint32_t>(ctx, "DeviceDataLength", device_data.size());
    if (!data_len) return std::unexpected(std::move(data_len).error());
    if (auto r = dst.try_write_u32(ctx, device_type); !r) return r;
    if (auto r = dst.try_write_u32(ctx, device_id); !r) return r;
    if (auto r = dst.ensure(ctx, PreferredDosName::SIZE); !r) return r;
    preferred_dos_name.encode_unchecked(dst);
    if (auto r = dst.try_write_u32(ctx, *data_len); !r) return r;
    return dst.try_write_slice(ctx, device_data);
}

DeviceAnnounceHeader DeviceAnnounceHeader::drive(std::uint32_t device_id,
                                                 std::string_view display_name) {
    DeviceAnnounceHeader h;
    h.device_type = RDPDR_DTYP_FILESYSTEM;
    h.device_id = device_id;
    h.preferred_dos_name = PreferredDosName{drive_short_name(display_name)};
    h.device_data.assign(display_name.begin(), display_name.end());
    // The terminator counts towards DeviceDataLength, so an empty display name still sends one
    // byte.
    h.device_data.push_back(0);
    return h;
}

// Undoes the terminator added by drive(): five stored bytes for "Docs" give back four characters.
std::string DeviceAnnounceHeader::display_name() const {
    std::string name(device_data.begin(), device_data.end());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

bool DeviceAnnounceHeader::has_non_ascii_data() const noexcept {
    return std::any_of(device_data.begin(), device_data.end(),
                       [](std::uint8_t b) { return b >= 0x80; });
}

// The limit counts the characters kept, not those read, so dropped ones use up no room: "C:"
// becomes "C". Bytes of 0x80 and above fail every range test and are dropped too. A name with
// nothing left gets the fallback, so the result can repeat between drives until push settles it.
std::string drive_short_name(std::string_view display_name) {
    std::string name;
    for (const char c : display_name) {
        if (name.size() == DRIVE_DOS_NAME_MAX) break;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (kept) name += c;
    }
    if (name.empty()) name = DRIVE_FALLBACK_DOS_NAME;
    return name;
}

// Uses local time to the second, for example "Driver-20240131-090507", so two calls within one
// second return the same text. A time that cannot be converted gives the all-zero form, which
// keeps the same shape.
std::string drive_time_name(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return "Driver-00000000-000000";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "Driver-%Y%m%d-%H%M%S", &local);
    return std::string(buf, n);
}

DeviceAnnounceHeader device_announce_with_time_name(std::uint32_t device_id) {
    return DeviceAnnounceHeader::drive(device_id, drive_time_name(std::time(nullptr)));
}

const DeviceAnnounceHeader& Devices::add_drive(std::uint32_t device_id,
                                               std::string_view display_name) {
    return push(DeviceAnnounceHeader::drive(device_id, display_name));
}

// Compares without regard to ASCII case and looks at filesystem devices only. The sizes are
// compared first because std::equal reads as many characters from name as other holds.
bool Devices::short_name_taken(std::string_view name) const noexcept {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::any_of(list_.begin(), list_.end(), [&](const DeviceAnnounceHeader& d) {
        const std::string& other = d.preferred_dos_name.text;
        return d.device_type == RDPDR_DTYP_FILESYSTEM && other.size() == name.size() &&
               std::equal(other.begin(), other.end(), name.begin(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

const DeviceAnnounceHeader& Devices::push(DeviceAnnounceHeader entry) {
    if (entry.device_type == RDPDR_DTYP_FILESYSTEM) {
        std::string base = entry.preferred_dos_name.text.substr(0, DRIVE_DOS_NAME_MAX);
        std::string name = base;
        // At most one candidate per drive already listed is taken, so this ends.
        for (std::size_t n = 2; short_name_taken(name); ++n) {
            const std::string ending = "~" + std::to_string(n);
            // The base is shortened to make room for the ending, so the result stays within the
            // limit. With "C" listed, a second "C" becomes "C~2" and a third "C~3".
            name = base.substr(0, DRIVE_DOS_NAME_MAX - ending.size()) + ending;
        }
        entry.preferred_dos_name.text = std::move(name);
    }
    list_.push_back(std::move(entry));
    // Callers get the stored entry, whose short name may differ from the one passed in.
    return list_.back();
}

// Ids are not checked for duplicates when entries are added. If two share an id, the first one
// goes and the second stays, and find() then returns that one.
bool Devices::remove(std::uint32_t device_id) {
    auto it = std::find_if(list_.begin(), list_.end(),
                           [&](const DeviceAnnounceHeader& d) { return d.device_id == device_id; });
    if (it == list_.end()) return false;
    list_.erase(it);
    return true;
}

const DeviceAnnounceHeader* Devices::find(std::uint32_t device_id) const noexcept {
    for (const auto& d : list_) {
        if (d.device_id == device_id) return &d;
    }
    return nullptr;
}

std::expected<std::uint32_t, core::DecodeError> Devices::for_device_type(
    std::uint32_t device_id) const {
    if (const auto* d = find(device_id)) return d->device_type;
    return std::unexpected(core::DecodeError::invalid_field("Devices::for_device_type", "device_id",
                                                            "no device with that ID"));
}

std::string Devices::to_string() const {
    std::string out = "Devices([";
    for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i) out += ", ";
        out += "DeviceAnnounceHeader { device_type: " + std::to_string(list_[i].device_type) +
               ", device_id: " + std::to_string(list_[i].device_id) + ", preferred_dos_name: \"" +
               list_[i].preferred_dos_name.text +
               "\", device_data: " + std::to_string(list_[i].device_data.size()) + " bytes }";
    }
    return out + "])";
}

}  // namespace tessel::rdpdr
