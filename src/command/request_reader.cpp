#include "command/request_reader.hpp"

#include <fmt/format.h>

namespace tolvarin::command::reader {
namespace {

std::optional<std::size_t> index_of(std::string_view name,
                                    std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

}  // namespace

std::string invalid_type(const StrictJson& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.describe(), expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += ", ";
        list += fmt::format("`{}`", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

Read<std::string> text(const StrictJson& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.string();
}

Read<std::optional<std::string>> optional_text(const StrictJson& value) {
    if (value.is_null()) return std::optional<std::string>{};
    auto t = text(value);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

Read<std::uint16_t> port(const StrictJson& value) {
    constexpr std::uint64_t kMax = 65535;
    switch (value.kind()) {
        case StrictJson::Kind::Unsigned:
            if (value.unsigned_value() > kMax) {
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected u16",
                                                   value.unsigned_value()));
            }
            return static_cast<std::uint16_t>(value.unsigned_value());
        case StrictJson::Kind::Integer:
            if (value.integer() < 0 || static_cast<std::uint64_t>(value.integer()) > kMax) {
                return std::unexpected(
                    fmt::format("invalid value: integer `{}`, expected u16", value.integer()));
            }
            return static_cast<std::uint16_t>(value.integer());
        default:
            return std::unexpected(invalid_type(value, "u16"));
    }
}

Read<std::size_t> enum_name(const StrictJson& value, std::span<const std::string_view> names,
                            std::string_view type_name) {
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.string();
    } else if (value.is_object() && value.members().size() == 1 &&
               value.members().front().second.is_null()) {
        name = &value.members().front().first;
    } else {
        return std::unexpected(invalid_type(value, fmt::format("enum {}", type_name)));
    }
    auto idx = index_of(*name, names);
    if (!idx) return std::unexpected(unknown_variant(*name, names));
    return *idx;
}

Read<void> read_into(const StrictJson& value, std::string& out) {
    auto t = text(value);
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
    return {};
}

Read<void> read_into(const StrictJson& value, std::optional<std::string>& out) {
    auto t = optional_text(value);
    if (!t) return std::unexpected(t.error());
    out = std::move(*t);
    return {};
}

Read<void> read_into(const StrictJson& value, core::SecretString& out) {
    auto t = text(value);
    if (!t) return std::unexpected(t.error());
    out = core::SecretString(std::move(*t));
    return {};
}

Read<void> read_into(const StrictJson& value, std::optional<core::SecretString>& out) {
    auto t = optional_text(value);
    if (!t) return std::unexpected(t.error());
    if (*t) {
        out.emplace(std::move(**t));
    } else {
        out.reset();
    }
    return {};
}

Read<void> read_into(const StrictJson& value, std::uint16_t& out) {
    auto p = port(value);
    if (!p) return std::unexpected(p.error());
    out = *p;
    return {};
}

Read<void> unit_content(const StrictJson* content) {
    if (content == nullptr || content->is_null()) return {};
    return std::unexpected(invalid_type(*content, "unit variant"));
}

Read<void> tagged(const StrictJson& value, std::string_view type_name,
                  std::span<const std::string_view> names, const ContentReader& read_content) {
    if (value.is_array()) {
        const auto& items = value.items();
        if (items.size() != 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected adjacently tagged enum {} as [name, content]",
                items.size(), type_name));
        }
        if (!items[0].is_string()) {
            return std::unexpected(invalid_type(items[0], "a variant name"));
        }
        auto idx = index_of(items[0].string(), names);
        if (!idx) return std::unexpected(unknown_variant(items[0].string(), names));
        return read_content(*idx, &items[1]);
    }
    if (!value.is_object()) {
        return std::unexpected(
            invalid_type(value, fmt::format("adjacently tagged enum {}", type_name)));
    }

    // Only "type" and "data" matter; everything else is skipped.
    std::vector<const StrictJson::Member*> relevant;
    for (const auto& m : value.members()) {
        if (m.first == "type" || m.first == "data") relevant.push_back(&m);
    }
    if (relevant.empty()) return std::unexpected(std::string("missing field `type`"));

    auto variant_of = [&](const StrictJson& tag) -> Read<std::size_t> {
        return enum_name(tag, names, type_name);
    };
    auto no_more = [&](std::size_t from) -> Read<void> {
        if (relevant.size() > from) {
            return std::unexpected(fmt::format("duplicate field `{}`", relevant[from]->first));
        }
        return {};
    };

    if (relevant[0]->first == "type") {
        auto idx = variant_of(relevant[0]->second);
        if (!idx) return std::unexpected(idx.error());
        if (relevant.size() == 1) return read_content(*idx, nullptr);
        if (relevant[1]->first == "type")
            return std::unexpected(std::string("duplicate field `type`"));
        auto content = read_content(*idx, &relevant[1]->second);
        if (!content) return content;
        return no_more(2);
    }
    // "data" came first: hold it until the tag names its variant.
    if (relevant.size() == 1) return std::unexpected(std::string("missing field `type`"));
    if (relevant[1]->first == "data") return std::unexpected(std::string("duplicate field `data`"));
    auto idx = variant_of(relevant[1]->second);
    if (!idx) return std::unexpected(idx.error());
    auto content = read_content(*idx, &relevant[0]->second);
    if (!content) return content;
    return no_more(2);
}

Read<void> record(const StrictJson& value, std::span<const Field> fields,
                  std::string_view expected) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.members()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
            seen[i] = true;
            auto r = fields[i].read(member);
            if (!r) return r;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
        }
    }
    return {};
}

Read<void> struct_content(const StrictJson* content, std::span<const Field> fields,
                          std::string_view expected) {
    if (content == nullptr) return std::unexpected(std::string("missing field `data`"));
    return record(*content, fields, expected);
}

}  // namespace tolvarin::command::reader
