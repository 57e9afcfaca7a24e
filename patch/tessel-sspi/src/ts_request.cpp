// TSRequest and TSCredentials.
#include "tessel/sspi/ts_request.hpp"

#include "tessel/sspi/der.hpp"
#include "tessel/sspi/ntlm_crypto.hpp"

namespace tessel::sspi {

using tessel::async::TsRequest;
using tessel::stream::IoError;
using tessel::stream::IoKind;

namespace {
constexpr std::size_t NONCE_SIZE = 32;

IoError decode_error(std::string text) {
    const auto kind = text == der::SHORT ? IoKind::UnexpectedEof : IoKind::InvalidData;
    return IoError(kind, std::move(text));
}
}  // namespace

std::vector<std::uint8_t> encode_ts_request(const TsRequest& r) {
    der::Bytes body = der::tlv(0xA0, der::integer(r.version));
    if (r.nego_token) {
        const auto data = der::tlv(0x30, der::tlv(0xA0, der::octets(*r.nego_token)));
        const auto append = der::tlv(0xA1, der::tlv(0x30, data));
        body.insert(body.end(), append.begin(), append.end());
    }
    const auto field = [&](std::uint8_t tag, const der::Bytes& content) {
        const auto t = der::tlv(tag, content);
        body.insert(body.end(), t.begin(), t.end());
    };
    if (r.auth_info) field(0xA2, der::octets(*r.auth_info));
    if (r.pub_key_auth) field(0xA3, der::octets(*r.pub_key_auth));
    if (r.error_code) field(0xA4, der::signed_integer(static_cast<std::int32_t>(*r.error_code)));
    if (r.client_nonce) field(0xA5, der::octets(*r.client_nonce));
    auto out = der::tlv(0x30, body);
    // authInfo carries the sealed credentials; the copy in `body` is not needed any more.
    wipe(body);
    return out;
}

std::expected<TsRequest, IoError> decode_ts_request(std::span<const std::uint8_t> frame) {
    der::Reader outer(frame);
    auto seq = outer.read(0x30, der::BAD_SEQUENCE);
    if (!seq) return std::unexpected(decode_error(seq.error()));
    der::Reader r(*seq);
    TsRequest out;

    auto v = r.read(0xA0, der::BAD_CONTEXT);
    if (!v) return std::unexpected(decode_error(v.error()));
    der::Reader vr(*v);
    auto version = der::read_integer(vr);
    if (!version) return std::unexpected(decode_error(version.error()));
    out.version = static_cast<std::uint32_t>(*version);

    if (r.peek() == 0xA1) {
        auto f = r.read(0xA1, der::BAD_CONTEXT);
        if (!f) return std::unexpected(decode_error(f.error()));
        der::Reader fr(*f);
        auto tokens = fr.read(0x30, der::BAD_SEQUENCE);
        if (!tokens) return std::unexpected(decode_error(tokens.error()));
        der::Reader tr(*tokens);
        auto data = tr.read(0x30, der::BAD_SEQUENCE);
        if (!data) return std::unexpected(decode_error(data.error()));
        der::Reader dr(*data);
        auto token = dr.read(0xA0, der::BAD_CONTEXT);
        if (!token) return std::unexpected(decode_error(token.error()));
        der::Reader kr(*token);
        auto bytes = der::read_octets(kr);
        if (!bytes) return std::unexpected(decode_error(bytes.error()));
        out.nego_token = std::move(*bytes);
    }
    const auto octet_field =
        [&](std::uint8_t tag,
            std::optional<std::vector<std::uint8_t>>& slot) -> std::expected<void, IoError> {
        if (r.peek() != tag) return {};
        auto f = r.read(tag, der::BAD_CONTEXT);
        if (!f) return std::unexpected(decode_error(f.error()));
        der::Reader fr(*f);
        auto bytes = der::read_octets(fr);
        if (!bytes) return std::unexpected(decode_error(bytes.error()));
        slot = std::move(*bytes);
        return {};
    };
    if (auto e = octet_field(0xA2, out.auth_info); !e) return std::unexpected(e.error());
    if (auto e = octet_field(0xA3, out.pub_key_auth); !e) return std::unexpected(e.error());
    if (out.version >= 3 && r.peek() == 0xA4) {
        auto f = r.read(0xA4, der::BAD_CONTEXT);
        if (!f) return std::unexpected(decode_error(f.error()));
        der::Reader fr(*f);
        auto code = der::read_integer(fr);
        if (!code) return std::unexpected(decode_error(code.error()));
        out.error_code = static_cast<std::uint32_t>(*code);
    }
    if (out.version >= 5 && r.peek() == 0xA5) {
        std::optional<std::vector<std::uint8_t>> nonce;
        if (auto e = octet_field(0xA5, nonce); !e) return std::unexpected(e.error());
        if (nonce->size() != NONCE_SIZE) {
            return std::unexpected(
                IoError(IoKind::InvalidData,
                        "Got ClientNonce with invalid length: " + std::to_string(nonce->size())));
        }
        std::array<std::uint8_t, NONCE_SIZE> n{};
        std::copy(nonce->begin(), nonce->end(), n.begin());
        out.client_nonce = n;
    }
    return out;
}

std::vector<std::uint8_t> encode_password_credentials(std::span<const std::uint8_t> domain,
                                                      std::span<const std::uint8_t> user,
                                                      std::span<const std::uint8_t> password) {
    auto pw = der::tlv(0xA2, der::octets(password));
    auto creds = der::tlv(0x30, der::concat({der::tlv(0xA0, der::octets(domain)),
                                             der::tlv(0xA1, der::octets(user)), pw}));
    auto out = der::tlv(
        0x30, der::concat({der::tlv(0xA0, der::integer(1)), der::tlv(0xA1, der::octets(creds))}));
    wipe(pw);
    wipe(creds);
    return out;
}

}  // namespace tessel::sspi
