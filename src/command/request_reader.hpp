// Building blocks for reading the SSH request models from strict JSON: adjacently tagged
// unions ({"type": ..., "data": ...} or [name, content]), records with duplicate detection,
// and the field kinds (text, port, arrays). Messages name the failing key, variant or form.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_string.hpp"
#include "core/strict_json.hpp"

namespace tolvarin::command::reader {

using core::StrictJson;
template <class T>
using Read = std::expected<T, std::string>;

[[nodiscard]] std::string invalid_type(const StrictJson& value, std::string_view expected);
[[nodiscard]] std::string unknown_variant(std::string_view name,
                                          std::span<const std::string_view> names);

// A text; null is refused.
[[nodiscard]] Read<std::string> text(const StrictJson& value);
// An optional text: null is none.
[[nodiscard]] Read<std::optional<std::string>> optional_text(const StrictJson& value);
// An integer 0..65535; a fraction part (22.0), a sign or a string is refused.
[[nodiscard]] Read<std::uint16_t> port(const StrictJson& value);
// A unit-like enum value: the bare name, or an object whose only member is the name with null.
// Gives the index of the name in `names`.
[[nodiscard]] Read<std::size_t> enum_name(const StrictJson& value,
                                          std::span<const std::string_view> names,
                                          std::string_view type_name);

// Content of a union variant: `content` is null when the data key was absent.
using ContentReader = std::function<Read<void>(std::size_t index, const StrictJson* content)>;

// Reads an adjacently tagged union; calls `read_content` exactly once on success.
[[nodiscard]] Read<void> tagged(const StrictJson& value, std::string_view type_name,
                                std::span<const std::string_view> names,
                                const ContentReader& read_content);

// Content of a variant without fields: absent or null only.
[[nodiscard]] Read<void> unit_content(const StrictJson* content);

// One field of a record: its key, whether it must be present, and how to read its value.
struct Field {
    std::string_view key;
    bool required;
    std::function<Read<void>(const StrictJson&)> read;
};

// Reads a record from an object: members in document order, unknown keys skipped, a known
// key given twice refused, then the first missing required field (in declared order) refused.
// `expected` names the form for the error when `value` is not an object.
[[nodiscard]] Read<void> record(const StrictJson& value, std::span<const Field> fields,
                                std::string_view expected);

// Reads `value` into `out` with the matching kind reader (text, optional text, port).
[[nodiscard]] Read<void> read_into(const StrictJson& value, std::string& out);
[[nodiscard]] Read<void> read_into(const StrictJson& value, std::optional<std::string>& out);
[[nodiscard]] Read<void> read_into(const StrictJson& value, std::uint16_t& out);
// Credentials: read as texts, but kept in wiping storage from here on.
[[nodiscard]] Read<void> read_into(const StrictJson& value, core::SecretString& out);
[[nodiscard]] Read<void> read_into(const StrictJson& value, std::optional<core::SecretString>& out);

// A record field that reads into `out`; `required` as for Field.
template <class T>
[[nodiscard]] Field field_into(std::string_view key, bool required, T& out) {
    return {key, required, [&out](const StrictJson& v) { return read_into(v, out); }};
}

// Content of a variant with fields: an object only (absent is "missing field `data`").
[[nodiscard]] Read<void> struct_content(const StrictJson* content, std::span<const Field> fields,
                                        std::string_view expected);

}  // namespace tolvarin::command::reader
