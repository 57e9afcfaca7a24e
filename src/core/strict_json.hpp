// A JSON tree that keeps every member of an object, duplicates included, in document order,
// and keeps integers apart from numbers with a fraction. Readers that must refuse duplicate
// fields, or a port written as 22.0, read this instead of nlohmann::json (which keeps one
// member per key and folds 22.0 into a number).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_read.hpp"

namespace tolvarin::core {

class StrictJson {
  public:
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    using Member = std::pair<std::string, StrictJson>;

    StrictJson() = default;

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
    [[nodiscard]] bool is_string() const { return kind_ == Kind::String; }
    [[nodiscard]] bool is_object() const { return kind_ == Kind::Object; }
    [[nodiscard]] bool is_array() const { return kind_ == Kind::Array; }

    // Valid only for the matching kind.
    [[nodiscard]] bool boolean() const { return boolean_; }
    [[nodiscard]] std::int64_t integer() const { return integer_; }
    [[nodiscard]] std::uint64_t unsigned_value() const { return unsigned_; }
    [[nodiscard]] double float_value() const { return float_; }
    [[nodiscard]] const std::string& string() const { return text_; }
    [[nodiscard]] const std::vector<StrictJson>& items() const { return items_; }
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }

    // The last member named `key` of an object, or null when there is none.
    [[nodiscard]] const StrictJson* find_last(std::string_view key) const;

    // A short description for error texts, in the form "string \"abc\"", "integer `3`",
    // "map", "sequence", "null", "boolean `true`", "floating point `22.0`".
    [[nodiscard]] std::string describe() const;

    static StrictJson make_null() { return {}; }
    static StrictJson make_boolean(bool v);
    static StrictJson make_integer(std::int64_t v);
    static StrictJson make_unsigned(std::uint64_t v);
    static StrictJson make_float(double v, std::string text);
    static StrictJson make_string(std::string v);
    static StrictJson make_array(std::vector<StrictJson> items);
    static StrictJson make_object(std::vector<Member> members);

  private:
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double float_ = 0;
    std::string text_;  // string value, or the source text of a float
    std::vector<StrictJson> items_;
    std::vector<Member> members_;
};

// Parses one JSON document. The error text is the parser's own message.
[[nodiscard]] std::expected<StrictJson, std::string> parse_strict_json(std::string_view text);

// Nesting deeper than this is refused: the tree is built recursively and read recursively.
inline constexpr std::size_t kStrictJsonMaxDepth = kJsonMaxDepth;

}  // namespace tolvarin::core
