// The client temporary directory body.
#include "tessel/cliprdr/temporary_directory.hpp"

#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::string_view DECODE_CTX =
    "<tessel_cliprdr::pdu::client_temporary_directory::ClientTemporaryDirectory<'_> as "
    "tessel_core::decode::Decode<'_>>::decode";
constexpr std::string_view ENCODE_CTX =
    "<tessel_cliprdr::pdu::client_temporary_directory::ClientTemporaryDirectory<'_> as "
    "tessel_core::encode::Encode>::encode";

}  // namespace

std::expected<ClientTemporaryDirectory, core::EncodeError> ClientTemporaryDirectory::from_path(
    std::string_view path) {
    ClientTemporaryDirectory dir;
    core::WriteCursor dst{dir.path_bytes};
    auto n = pdu::utils::encode_string(dst, path, pdu::utils::CharacterSet::Unicode, true);
    if (!n) return std::unexpected(std::move(n).error());
    return dir;
}

std::string ClientTemporaryDirectory::path() const {
    std::size_t units = 0;
    while (units < TEMPORARY_DIRECTORY_SIZE / 2 &&
           (path_bytes[2 * units] != 0 || path_bytes[2 * units + 1] != 0)) {
        ++units;
    }
    return pdu::utils::utf16_bytes_to_string(core::Bytes{path_bytes}.first(2 * units));
}

std::expected<void, core::EncodeError> ClientTemporaryDirectory::encode(
    core::WriteCursor& dst) const {
    return dst.try_write_slice(ENCODE_CTX, path_bytes);
}

std::expected<ClientTemporaryDirectory, core::DecodeError> ClientTemporaryDirectory::decode(
    core::ReadCursor& src) {
    auto body = src.try_read_slice(DECODE_CTX, TEMPORARY_DIRECTORY_SIZE);
    if (!body) return std::unexpected(std::move(body).error());
    ClientTemporaryDirectory dir;
    std::copy(body->begin(), body->end(), dir.path_bytes.begin());
    return dir;
}

}  // namespace tessel::cliprdr
