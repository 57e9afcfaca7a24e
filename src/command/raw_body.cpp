// Raw request bodies: header text and the accepted body forms.
#include "command/raw_body.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvarin::command {
namespace {

using command::CommandError;

CommandError not_bytes() {
    return CommandError::invalid_parameter(std::string(kBodyNotBytes));
}

bool header_byte_ok(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

// An array element or an object value: an integer 0..255 written as plain digits. nlohmann
// reports a number written with a minus sign as a signed integer (even -0), one with a fraction
// or an exponent as a float; only the unsigned kind is a byte.
std::optional<std::byte> byte_of(const core::StrictJson& value) {
    if (value.kind() != core::StrictJson::Kind::Unsigned) return std::nullopt;
    if (value.unsigned_value() > 255) return std::nullopt;
    return static_cast<std::byte>(value.unsigned_value());
}

// An object key of the index form: digits after at most one "+". Leading zeros are allowed, so
// the text may be long while the value stays small; it is refused as soon as it passes the bound.
std::optional<std::uint64_t> index_of(std::string_view key) {
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kMaxBodyIndex) return std::nullopt;
    }
    return value;
}

std::expected<BodyBytes, CommandError> from_array(const core::StrictJson& body) {
    std::vector<std::byte> out;
    out.reserve(body.items().size());
    for (const auto& item : body.items()) {
        auto b = byte_of(item);
        if (!b) return std::unexpected(not_bytes());
        out.push_back(*b);
    }
    return BodyBytes::owned(std::move(out));
}

std::expected<BodyBytes, CommandError> from_index_object(const core::StrictJson& body) {
    struct Entry {
        std::uint64_t index;
        std::string_view key;
        std::byte value;
    };
    std::vector<Entry> entries;
    entries.reserve(body.members().size());
    for (const auto& [key, value] : body.members()) {
        auto index = index_of(key);
        auto b = byte_of(value);
        if (!index || !b) return std::unexpected(not_bytes());
        entries.push_back({*index, key, *b});
    }
    // Ascending index, then ascending key text, so that of keys naming one index the greatest
    // text is applied last; a stable sort leaves repeated identical keys in document order.
    std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
        return a.index != b.index ? a.index < b.index : a.key < b.key;
    });
    std::vector<std::byte> out;
    if (!entries.empty()) out.resize(static_cast<std::size_t>(entries.back().index) + 1);
    for (const auto& e : entries) out[static_cast<std::size_t>(e.index)] = e.value;
    return BodyBytes::owned(std::move(out));
}

}  // namespace

std::span<const std::byte> BodyBytes::bytes() const {
    if (const auto* view = std::get_if<std::span<const std::byte>>(&bytes_)) return *view;
    return std::get<std::vector<std::byte>>(bytes_);
}

std::expected<std::string_view, CommandError> header_str(const shell::Headers& headers,
                                                         std::string_view name) {
    auto value = headers.get(name);
    if (!value) return std::unexpected(CommandError::missing_parameter(std::string(name)));
    for (char c : *value) {
        if (!header_byte_ok(static_cast<unsigned char>(c))) {
            return std::unexpected(CommandError::invalid_parameter(std::string(name)));
        }
    }
    return *value;
}

BodyBytes body_bytes(const shell::RawBody& body) {
    return BodyBytes::borrowed(body.bytes);
}

std::expected<BodyBytes, CommandError> body_bytes(const core::StrictJson& body) {
    using Kind = core::StrictJson::Kind;
    switch (body.kind()) {
        case Kind::String: {
            const std::string& text = body.string();
            const auto* first = reinterpret_cast<const std::byte*>(text.data());
            return BodyBytes::owned(std::vector<std::byte>(first, first + text.size()));
        }
        case Kind::Array:
            return from_array(body);
        case Kind::Object:
            // The strict tree is at most kStrictJsonMaxDepth deep, which bounds this recursion.
            if (const auto* data = body.find_last("data")) return body_bytes(*data);
            return from_index_object(body);
        case Kind::Null:
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::Float:
            break;
    }
    return std::unexpected(not_bytes());
}

std::expected<BodyBytes, CommandError> body_bytes(const shell::Invoke& invoke) {
    if (const auto* raw = std::get_if<shell::RawBody>(&invoke.payload)) return body_bytes(*raw);
    const auto& json = std::get<shell::Json>(invoke.payload);
    auto tree = core::parse_strict_json(invoke.json_text.empty() ? json.dump() : invoke.json_text);
    if (!tree) return std::unexpected(not_bytes());
    return body_bytes(*tree);
}

}  // namespace tolvarin::command
