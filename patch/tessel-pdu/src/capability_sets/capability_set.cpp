// The capability set header and the dispatch by set type.
#include "tessel/core/try.hpp"
#include "tessel/pdu/rdp/capability_sets.hpp"

namespace tessel::pdu::rdp {

namespace {

constexpr std::string_view CTX = "CapabilitySet";
constexpr std::size_t HEADER_SIZE = 4;

template <class T>
std::size_t body_size_of(const T& v) {
    if constexpr (std::is_same_v<T, UnknownCapability>) {
        return v.body.size();
    } else {
        return v.body_size();
    }
}

template <class T>
std::uint16_t type_of(const T& v) {
    if constexpr (std::is_same_v<T, UnknownCapability>) {
        return v.type;
    } else {
        return T::TYPE;
    }
}

using Value = decltype(CapabilitySet::value);

template <std::size_t I = 0>
std::expected<CapabilitySet, core::DecodeError> decode_by_type(std::uint16_t type,
                                                               core::ReadCursor& body) {
    if constexpr (I + 1 == std::variant_size_v<Value>) {
        const core::Bytes raw = body.read_remaining();
        return CapabilitySet{UnknownCapability{type, {raw.begin(), raw.end()}}};
    } else {
        using T = std::variant_alternative_t<I, Value>;
        if (type == T::TYPE) {
            TESSEL_TRY_ASSIGN(auto v, T::decode_body(body));
            return CapabilitySet{std::move(v)};
        }
        return decode_by_type<I + 1>(type, body);
    }
}

}  // namespace

std::uint16_t CapabilitySet::type() const noexcept {
    return std::visit([](const auto& v) { return type_of(v); }, value);
}

std::size_t CapabilitySet::size() const noexcept {
    return HEADER_SIZE + std::visit([](const auto& v) { return body_size_of(v); }, value);
}

std::expected<void, core::EncodeError> CapabilitySet::encode(core::WriteCursor& dst) const {
    const std::size_t total = size();
    if (total > 0xFFFF)
        return std::unexpected(
            core::EncodeError::invalid_field(CTX, "lengthCapability", "too many elements"));
    TESSEL_TRY(dst.ensure(CTX, total));
    dst.write_u16(type());
    dst.write_u16(static_cast<std::uint16_t>(total));
    return std::visit(
        [&](const auto& v) -> std::expected<void, core::EncodeError> {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, UnknownCapability>) {
                dst.write_slice(v.body);
                return {};
            } else {
                return v.encode_body(dst);
            }
        },
        value);
}

std::expected<CapabilitySet, core::DecodeError> CapabilitySet::decode(core::ReadCursor& src) {
    TESSEL_TRY(src.ensure(CTX, HEADER_SIZE));
    const std::uint16_t type = src.read_u16();
    const std::uint16_t len = src.read_u16();
    if (len < HEADER_SIZE || len - HEADER_SIZE > src.len()) {
        src.rewind(HEADER_SIZE);
        return std::unexpected(core::DecodeError::invalid_field(CTX, "lengthCapability",
                                                                "invalid capability set length"));
    }
    core::ReadCursor body = src.split(len - HEADER_SIZE);
    auto set = decode_by_type(type, body);
    if (!set) src.rewind(len);
    return set;
}

}  // namespace tessel::pdu::rdp
