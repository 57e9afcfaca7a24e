// Device I/O request decoding for filesystem devices.
#include "tessel/rdpdr/io_request.hpp"

#include <cstdio>

#include "tessel/pdu/utils.hpp"

namespace tessel::rdpdr {
namespace {

using core::DecodeError;
using pdu::utils::CharacterSet;

std::string hex_term(std::string_view type, std::uint32_t value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "(%X)", static_cast<unsigned>(value));
    return std::string(type) + buf;
}

// Reads `length` bytes of UTF-16 text as a sub-cursor, up to the first NUL unit, into `text`;
// invalid text fails.
std::expected<void, DecodeError> read_terminated_path(core::ReadCursor& src, std::string_view ctx,
                                                      std::uint32_t length, std::string& text) {
    auto bytes = src.try_split(ctx, length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // A path or pattern in ASCII (as nearly all are, and every listing request carries one)
    // is its own UTF-8, a byte per unit: only other text goes through the decoder.
    const core::Bytes raw = bytes->remaining();
    std::size_t k = 0;
    for (; k + 1 < raw.size(); k += 2) {
        if (raw[k + 1] != 0 || raw[k] >= 0x80) {
            auto decoded = pdu::utils::decode_string(*bytes, CharacterSet::Unicode, true);
            if (!decoded) return std::unexpected(std::move(decoded).error());
            text = std::move(*decoded);
            return {};
        }
        if (raw[k] == 0) break;
    }
    text.resize(k / 2);
    for (std::size_t i = 0; i < k / 2; ++i) text[i] = static_cast<char>(raw[2 * i]);
    return {};
}

std::expected<ServerDriveIoRequest, DecodeError> decode_create(const DeviceIoRequest& header,
                                                               core::ReadCursor& src) {
    constexpr std::string_view ctx = "DeviceCreateRequest";
    if (auto r = src.ensure(ctx, DeviceCreateRequest::FIXED_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    DeviceCreateRequest req;
    req.header = header;
    req.desired_access = src.read_u32();
    req.allocation_size = src.read_u64();
    req.file_attributes = src.read_u32();
    req.shared_access = src.read_u32();
    req.create_disposition = src.read_u32();
    req.create_options = src.read_u32();
    const std::uint32_t path_length = src.read_u32();
    auto path = src.try_read_slice(ctx, path_length);
    if (!path) return std::unexpected(std::move(path).error());
    req.path = pdu::utils::utf16_bytes_to_string(*path);
    while (!req.path.empty() && req.path.back() == '\0') req.path.pop_back();
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_read(const DeviceIoRequest& header,
                                                             core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::DeviceReadRequest::decode",
                            DeviceReadRequest::FIXED_SIZE);
        !r) {
        return std::unexpected(std::move(r).error());
    }
    DeviceReadRequest req;
    req.header = header;
    req.length = src.read_u32();
    req.offset = src.read_u64();
    src.advance(20);
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_write(const DeviceIoRequest& header,
                                                              core::ReadCursor& src) {
    constexpr std::string_view ctx = "tessel_rdpdr::pdu::efs::DeviceWriteRequest::decode";
    if (auto r = src.ensure(ctx, DeviceWriteRequest::FIXED_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    DeviceWriteRequest req;
    req.header = header;
    const std::uint32_t length = src.read_u32();
    req.offset = src.read_u64();
    src.advance(20);
    // A lying Length is refused before anything is read.
    auto data = src.try_read_slice(ctx, length);
    if (!data) return std::unexpected(std::move(data).error());
    req.write_data = *data;
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_query_information(
    const DeviceIoRequest& header, core::ReadCursor& src) {
    auto cls = src.try_read_u32("ServerDriveQueryInformationRequest");
    if (!cls) return std::unexpected(std::move(cls).error());
    return ServerDriveQueryInformationRequest{header, static_cast<FileInformationClassLevel>(*cls)};
}

std::expected<ServerDriveIoRequest, DecodeError> decode_set_information(
    const DeviceIoRequest& header, core::ReadCursor& src) {
    if (auto r = src.ensure("tessel_rdpdr::pdu::efs::ServerDriveSetInformationRequest::decode",
                            ServerDriveSetInformationRequest::FIXED_SIZE);
        !r) {
        return std::unexpected(std::move(r).error());
    }
    ServerDriveSetInformationRequest req;
    req.header = header;
    req.file_information_class_level = static_cast<FileInformationClassLevel>(src.read_u32());
    req.length = src.read_u32();
    src.advance(24);
    using L = FileInformationClassLevel;
    switch (req.file_information_class_level) {
        case L::FileBasicInformation: {
            auto v = FileBasicInformation::decode(src);
            if (!v) return std::unexpected(std::move(v).error());
            req.set_buffer = *v;
            break;
        }
        case L::FileRenameInformation: {
            auto v = FileRenameInformation::decode(src);
            if (!v) return std::unexpected(std::move(v).error());
            req.set_buffer = std::move(*v);
            break;
        }
        case L::FileDispositionInformation: {
            auto v = FileDispositionInformation::decode(src, req.length);
            if (!v) return std::unexpected(std::move(v).error());
            req.set_buffer = *v;
            break;
        }
        case L::FileAllocationInformation: {
            auto v = FileAllocationInformation::decode(src);
            if (!v) return std::unexpected(std::move(v).error());
            req.set_buffer = *v;
            break;
        }
        case L::FileEndOfFileInformation: {
            auto v = FileEndOfFileInformation::decode(src);
            if (!v) return std::unexpected(std::move(v).error());
            req.set_buffer = *v;
            break;
        }
        default:
            return std::unexpected(DecodeError::invalid_field(
                "ServerDriveSetInformationRequest::decode", "file_information_class_level",
                "received invalid level"));
    }
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_query_volume(const DeviceIoRequest& header,
                                                                     core::ReadCursor& src) {
    constexpr std::string_view ctx =
        "tessel_rdpdr::pdu::efs::ServerDriveQueryVolumeInformationRequest::decode";
    if (auto r = src.ensure(ctx, ServerDriveQueryVolumeInformationRequest::FIXED_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    ServerDriveQueryVolumeInformationRequest req;
    req.header = header;
    const std::uint32_t cls = src.read_u32();
    const std::uint32_t length = src.read_u32();
    src.advance(24);
    switch (cls) {
        case 1:
        case 3:
        case 4:
        case 5:
        case 7:
            break;
        default:
            return std::unexpected(
                DecodeError::invalid_field("ServerDriveQueryVolumeInformationRequest::decode",
                                           "fs_info_class_lvl", "received invalid level"));
    }
    req.fs_info_class_lvl = static_cast<FileSystemInformationClassLevel>(cls);
    // The query buffer carries nothing the client uses; skipped, and checked first.
    if (auto r = src.ensure(ctx, length); !r) return std::unexpected(std::move(r).error());
    src.advance(length);
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_query_directory(
    const DeviceIoRequest& header, core::ReadCursor& src) {
    constexpr std::string_view ctx =
        "tessel_rdpdr::pdu::efs::ServerDriveQueryDirectoryRequest::decode";
    if (auto r = src.ensure(ctx, ServerDriveQueryDirectoryRequest::FIXED_SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    const std::uint32_t cls = src.read_u32();
    const std::uint8_t initial_query = src.read_u8();
    const std::uint32_t path_length = src.read_u32();
    src.advance(23);
    switch (cls) {
        case 1:
        case 2:
        case 3:
        case 12:
            break;
        default:
            return std::unexpected(
                DecodeError::invalid_field("ServerDriveQueryDirectoryRequest::decode",
                                           "file_info_class_lvl", "received invalid level"));
    }
    // Made where it is returned (every return below names it): a listing sends one of these
    // per entry.
    std::expected<ServerDriveIoRequest, DecodeError> out{
        std::in_place, std::in_place_type<ServerDriveQueryDirectoryRequest>};
    auto& req = std::get<ServerDriveQueryDirectoryRequest>(out->value);
    req.header = header;
    req.file_info_class_lvl = static_cast<FileInformationClassLevel>(cls);
    req.initial_query = initial_query;
    if (auto r = read_terminated_path(src, ctx, path_length, req.path); !r)
        out = std::unexpected(std::move(r).error());
    return out;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_notify(const DeviceIoRequest& header,
                                                               core::ReadCursor& src) {
    if (auto r =
            src.ensure("tessel_rdpdr::pdu::efs::ServerDriveNotifyChangeDirectoryRequest::decode",
                       ServerDriveNotifyChangeDirectoryRequest::FIXED_SIZE);
        !r) {
        return std::unexpected(std::move(r).error());
    }
    ServerDriveNotifyChangeDirectoryRequest req;
    req.header = header;
    req.watch_tree = src.read_u8();
    req.completion_filter = src.read_u32();
    src.advance(27);
    return req;
}

std::expected<ServerDriveIoRequest, DecodeError> decode_lock(const DeviceIoRequest& header,
                                                             core::ReadCursor& src) {
    auto op = src.try_read_u32("tessel_rdpdr::pdu::efs::ServerDriveLockControlRequest::decode");
    if (!op) return std::unexpected(std::move(op).error());
    return ServerDriveLockControlRequest{header};
}

}  // namespace

std::string to_string(MajorFunction major) {
    switch (major) {
        case MajorFunction::Create:
            return "Create";
        case MajorFunction::Close:
            return "Close";
        case MajorFunction::Read:
            return "Read";
        case MajorFunction::Write:
            return "Write";
        case MajorFunction::QueryInformation:
            return "QueryInformation";
        case MajorFunction::SetInformation:
            return "SetInformation";
        case MajorFunction::QueryVolumeInformation:
            return "QueryVolumeInformation";
        case MajorFunction::SetVolumeInformation:
            return "SetVolumeInformation";
        case MajorFunction::DirectoryControl:
            return "DirectoryControl";
        case MajorFunction::DeviceControl:
            return "DeviceControl";
        case MajorFunction::LockControl:
            return "LockControl";
    }
    return hex_term("MajorFunction", static_cast<std::uint32_t>(major));
}

bool is_known(MajorFunction major) noexcept {
    return to_string(major).find('(') == std::string::npos;
}

std::string minor_function_name(std::uint32_t minor) {
    switch (minor) {
        case IRP_MN_QUERY_DIRECTORY:
            return "IRP_MN_QUERY_DIRECTORY";
        case IRP_MN_NOTIFY_CHANGE_DIRECTORY:
            return "IRP_MN_NOTIFY_CHANGE_DIRECTORY";
        default:
            return hex_term("MinorFunction", minor);
    }
}

std::expected<DeviceIoRequest, DecodeError> DeviceIoRequest::decode(core::ReadCursor& src) {
    if (auto r = src.ensure("DR_DEVICE_IOREQUEST", SIZE); !r) {
        return std::unexpected(std::move(r).error());
    }
    DeviceIoRequest h;
    h.device_id = src.read_u32();
    h.file_id = src.read_u32();
    h.completion_id = src.read_u32();
    h.major_function = static_cast<MajorFunction>(src.read_u32());
    h.minor_function = src.read_u32();
    return h;
}

std::expected<void, core::EncodeError> DeviceIoRequest::encode(core::WriteCursor& dst) const {
    if (auto r = dst.ensure("tessel_rdpdr::pdu::efs::DeviceIoRequest::encode", SIZE); !r) return r;
    dst.write_u32(device_id);
    dst.write_u32(file_id);
    dst.write_u32(completion_id);
    dst.write_u32(static_cast<std::uint32_t>(major_function));
    dst.write_u32(minor_function);
    return {};
}

std::string DeviceIoRequest::to_string() const {
    return "DeviceIoRequest { device_id: " + std::to_string(device_id) +
           ", file_id: " + std::to_string(file_id) +
           ", completion_id: " + std::to_string(completion_id) +
           ", major_function: " + rdpdr::to_string(major_function) +
           ", minor_function: " + minor_function_name(minor_function) + " }";
}

std::expected<ServerDriveIoRequest, DecodeError> ServerDriveIoRequest::decode(
    const DeviceIoRequest& header, core::ReadCursor& src) {
    switch (header.major_function) {
        case MajorFunction::Create:
            return decode_create(header, src);
        case MajorFunction::Close:
            return DeviceCloseRequest{header};
        case MajorFunction::Read:
            return decode_read(header, src);
        case MajorFunction::Write:
            return decode_write(header, src);
        case MajorFunction::QueryInformation:
            return decode_query_information(header, src);
        case MajorFunction::SetInformation:
            return decode_set_information(header, src);
        case MajorFunction::QueryVolumeInformation:
            return decode_query_volume(header, src);
        case MajorFunction::SetVolumeInformation:
            return std::unexpected(DecodeError::unsupported_value(
                "ServerDriveIoRequest::decode", "MajorFunction", "SetVolumeInformation"));
        case MajorFunction::DirectoryControl:
            if (header.minor_function == IRP_MN_QUERY_DIRECTORY) {
                return decode_query_directory(header, src);
            }
            if (header.minor_function == IRP_MN_NOTIFY_CHANGE_DIRECTORY) {
                return decode_notify(header, src);
            }
            return std::unexpected(DecodeError::invalid_field("ServerDriveIoRequest::decode",
                                                              "MinorFunction", "invalid value"));
        case MajorFunction::DeviceControl: {
            auto req = DeviceControlRequest<std::uint32_t>::decode(header, src);
            if (!req) return std::unexpected(std::move(req).error());
            return *req;
        }
        case MajorFunction::LockControl:
            return decode_lock(header, src);
    }
    return std::unexpected(
        DecodeError::invalid_field("try_from", "MajorFunction", "unsupported value"));
}

const DeviceIoRequest& ServerDriveIoRequest::header() const noexcept {
    return std::visit([](const auto& r) -> const DeviceIoRequest& { return r.header; }, value);
}

}  // namespace tessel::rdpdr
