// MCS Connect-Initial and Connect-Response (BER).
#include "tessel/pdu/mcs_connect.hpp"

#include "tessel/core/try.hpp"
#include "tessel/pdu/ber.hpp"

namespace tessel::pdu::mcs {

namespace {

constexpr std::uint8_t TAG_CONNECT_INITIAL = 101;
constexpr std::uint8_t TAG_CONNECT_RESPONSE = 102;
constexpr std::string_view DP_CTX = "DomainParameters";
constexpr std::string_view CI_CTX = "ConnectInitial";
constexpr std::string_view CR_CTX = "ConnectResponse";
constexpr std::size_t MAX_BER_LENGTH = 0xFFFF;

std::size_t dp_content(const DomainParameters& p) {
    return ber::sizeof_integer(p.max_channel_ids) + ber::sizeof_integer(p.max_user_ids) +
           ber::sizeof_integer(p.max_token_ids) + ber::sizeof_integer(p.num_priorities) +
           ber::sizeof_integer(p.min_throughput) + ber::sizeof_integer(p.max_height) +
           ber::sizeof_integer(p.max_mcs_pdu_size) + ber::sizeof_integer(p.protocol_version);
}

std::size_t ci_content(const ConnectInitial& c) {
    return ber::sizeof_octet_string(c.calling_domain_selector.size()) +
           ber::sizeof_octet_string(c.called_domain_selector.size()) + 3 +
           c.target_parameters.size() + c.min_parameters.size() + c.max_parameters.size() +
           ber::sizeof_octet_string(c.conference_create_request.size());
}

std::size_t cr_content(const ConnectResponse& c) {
    return 3 + ber::sizeof_integer(c.called_connect_id) + c.domain_parameters.size() +
           ber::sizeof_octet_string(c.conference_create_response.size());
}

template <class T>
std::expected<void, core::EncodeError> write_nested(core::WriteCursor& dst, const T& value,
                                                    std::string_view ctx) {
    const std::size_t n = value.size();
    if (n > MAX_BER_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(ctx, "userData", "too many elements"));
    ber::write_universal_tag(dst, ber::TAG_OCTET_STRING, static_cast<std::uint16_t>(n));
    return value.encode(dst);
}

}  // namespace

// Domain parameters ------------------------------------------------------------------------

std::size_t DomainParameters::size() const noexcept {
    const std::size_t c = dp_content(*this);
    return 1 + ber::sizeof_length(c) + c;
}

std::expected<void, core::EncodeError> DomainParameters::encode(core::WriteCursor& dst) const {
    TESSEL_TRY(dst.ensure(DP_CTX, size()));
    ber::write_universal_tag(dst, ber::TAG_SEQUENCE, static_cast<std::uint16_t>(dp_content(*this)));
    for (std::uint32_t v : {max_channel_ids, max_user_ids, max_token_ids, num_priorities,
                            min_throughput, max_height, max_mcs_pdu_size, protocol_version})
        ber::write_integer(dst, v);
    return {};
}

std::expected<DomainParameters, core::DecodeError> DomainParameters::decode(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t len,
                      ber::read_universal_tag(src, ber::TAG_SEQUENCE, DP_CTX, "sequence"));
    TESSEL_TRY_ASSIGN(auto body, src.try_split(DP_CTX, len));
    DomainParameters p;
    std::uint32_t* fields[] = {&p.max_channel_ids,  &p.max_user_ids,    &p.max_token_ids,
                               &p.num_priorities,   &p.min_throughput,  &p.max_height,
                               &p.max_mcs_pdu_size, &p.protocol_version};
    for (std::uint32_t* f : fields) {
        TESSEL_TRY_ASSIGN(*f, ber::read_integer(body, DP_CTX, "parameter"));
    }
    return p;
}

// Connect-Initial ---------------------------------------------------------------------------

std::expected<ConnectInitial, core::DecodeError> ConnectInitial::with_gcc_blocks(
    gcc::ClientGccBlocks blocks) {
    TESSEL_TRY_ASSIGN(auto request, gcc::ConferenceCreateRequest::create(std::move(blocks)));
    return ConnectInitial{{0x01},
                          {0x01},
                          true,
                          DomainParameters::target(),
                          DomainParameters::min(),
                          DomainParameters::max(),
                          std::move(request)};
}

std::size_t ConnectInitial::size() const noexcept {
    return ber::sizeof_application_tag(ci_content(*this)) + ci_content(*this);
}

std::expected<void, core::EncodeError> ConnectInitial::encode(core::WriteCursor& dst) const {
    const std::size_t content = ci_content(*this);
    if (content > MAX_BER_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(CI_CTX, "length", "too many elements"));
    if (calling_domain_selector.size() > 0xFF || called_domain_selector.size() > 0xFF)
        return std::unexpected(
            core::EncodeError::invalid_field(CI_CTX, "domainSelector", "too many elements"));
    TESSEL_TRY(dst.ensure(CI_CTX, size()));
    ber::write_application_tag(dst, TAG_CONNECT_INITIAL, static_cast<std::uint16_t>(content));
    ber::write_octet_string(dst, calling_domain_selector);
    ber::write_octet_string(dst, called_domain_selector);
    ber::write_bool(dst, upward_flag);
    TESSEL_TRY(target_parameters.encode(dst));
    TESSEL_TRY(min_parameters.encode(dst));
    TESSEL_TRY(max_parameters.encode(dst));
    return write_nested(dst, conference_create_request, CI_CTX);
}

std::expected<ConnectInitial, core::DecodeError> ConnectInitial::decode(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t len,
                      ber::read_application_tag(src, TAG_CONNECT_INITIAL, CI_CTX));
    TESSEL_TRY_ASSIGN(auto body, src.try_split(CI_CTX, len));
    TESSEL_TRY_ASSIGN(auto calling, ber::read_octet_string(body, CI_CTX, "callingDomainSelector"));
    TESSEL_TRY_ASSIGN(auto called, ber::read_octet_string(body, CI_CTX, "calledDomainSelector"));
    TESSEL_TRY_ASSIGN(const bool upward, ber::read_bool(body, CI_CTX, "upwardFlag"));
    TESSEL_TRY_ASSIGN(auto target, DomainParameters::decode(body));
    TESSEL_TRY_ASSIGN(auto minp, DomainParameters::decode(body));
    TESSEL_TRY_ASSIGN(auto maxp, DomainParameters::decode(body));
    TESSEL_TRY_ASSIGN(auto user_data, ber::read_octet_string(body, CI_CTX, "userData"));
    core::ReadCursor gcc_cursor{user_data};
    TESSEL_TRY_ASSIGN(auto request, gcc::ConferenceCreateRequest::decode(gcc_cursor));
    return ConnectInitial{{calling.begin(), calling.end()},
                          {called.begin(), called.end()},
                          upward,
                          target,
                          minp,
                          maxp,
                          std::move(request)};
}

// Connect-Response ----------------------------------------------------------------------------

std::size_t ConnectResponse::size() const noexcept {
    return ber::sizeof_application_tag(cr_content(*this)) + cr_content(*this);
}

std::expected<void, core::EncodeError> ConnectResponse::encode(core::WriteCursor& dst) const {
    const std::size_t content = cr_content(*this);
    if (content > MAX_BER_LENGTH)
        return std::unexpected(
            core::EncodeError::invalid_field(CR_CTX, "length", "too many elements"));
    TESSEL_TRY(dst.ensure(CR_CTX, size()));
    ber::write_application_tag(dst, TAG_CONNECT_RESPONSE, static_cast<std::uint16_t>(content));
    ber::write_enumerated(dst, result);
    ber::write_integer(dst, called_connect_id);
    TESSEL_TRY(domain_parameters.encode(dst));
    return write_nested(dst, conference_create_response, CR_CTX);
}

std::expected<ConnectResponse, core::DecodeError> ConnectResponse::decode(core::ReadCursor& src) {
    TESSEL_TRY_ASSIGN(const std::uint16_t len,
                      ber::read_application_tag(src, TAG_CONNECT_RESPONSE, CR_CTX));
    TESSEL_TRY_ASSIGN(auto body, src.try_split(CR_CTX, len));
    ConnectResponse out;
    TESSEL_TRY_ASSIGN(out.result, ber::read_enumerated(body, CR_CTX, "result"));
    if (out.result != 0)
        return std::unexpected(
            core::DecodeError::invalid_field(CR_CTX, "result", "connection refused"));
    TESSEL_TRY_ASSIGN(out.called_connect_id, ber::read_integer(body, CR_CTX, "calledConnectId"));
    TESSEL_TRY_ASSIGN(out.domain_parameters, DomainParameters::decode(body));
    TESSEL_TRY_ASSIGN(auto user_data, ber::read_octet_string(body, CR_CTX, "userData"));
    core::ReadCursor gcc_cursor{user_data};
    TESSEL_TRY_ASSIGN(out.conference_create_response,
                      gcc::ConferenceCreateResponse::decode(gcc_cursor));
    return out;
}

}  // namespace tessel::pdu::mcs
